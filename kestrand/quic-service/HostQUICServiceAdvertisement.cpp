/*
 * Keeps at most one DNS-SD registration of the host's QUIC service alive and reports when it
 * appears or is lost, and computes the retry delays and the advertised name. Each registration
 * gets a shared flag; its reply callback holds the flag weakly and acts only while it is true, so
 * replies from a replaced, failed or destroyed registration are dropped. registerService replaces
 * whatever was registered, and registrationDidReply clears everything on any reply that is not a
 * successful add. The retry helper grows its delay per scheduled attempt up to a cap.
 */
#include "kestrand/quic-service/HostQUICServiceAdvertisement.hpp"

#include <algorithm>

#include "olvista/core/UTF8.hpp"

namespace kestrand {

HostQUICServiceAdvertisement::HostQUICServiceAdvertisement(std::shared_ptr<platform::DnssdService> dnssd)
    : dnssd_(std::move(dnssd)) {}

HostQUICServiceAdvertisement::~HostQUICServiceAdvertisement() {
    // Clearing the flag stops any reply still in flight from calling back into this destroyed
    // object.
    if (current_)
        *current_ = false;
}

bool HostQUICServiceAdvertisement::registerService(const std::optional<Registration>& wanted) {
    // Asking for the registration already held, including none when none is held, is a no-op that
    // reports success.
    if (wanted == registration_)
        return true;
    // The old registration's flag is cleared before its reference is dropped, so a late reply from
    // it is ignored.
    if (current_)
        *current_ = false;
    current_.reset();
    service_.reset();
    registration_.reset();
    if (!wanted)
        return true;
    // A registration without interface indexes is refused without calling the DNS-SD service.
    if (!wanted->interfaceIndexes) {
        lastError_ = platform::DnssdService::badInterfaceIndex;
        return false;
    }
    if (wanted->textRecord.size() > maximumTextRecordSize) {
        lastError_ = platform::DnssdService::badParameter;  // its length field is 16 bits
        return false;
    }
    platform::DnssdRegistrationRequest request;
    request.flags = wanted->includesPeerToPeer ? peerToPeerFlags : 0;
    request.interfaceIndexes = *wanted->interfaceIndexes;
    request.name = wanted->name;
    request.serviceType = wanted->serviceType;
    request.port = wanted->port;
    request.textRecord = wanted->textRecord;
    auto current = std::make_shared<bool>(true);
    std::unique_ptr<platform::DnssdServiceReference> reference;
    lastError_ = dnssd_->registerService(
        request,
        [this, flag = std::weak_ptr<bool>(current)](std::uint32_t flags, std::int32_t error) {
            const auto live = flag.lock();
            if (live && *live)
                registrationDidReply(flags, error);
        },
        reference);
    // A call that reports no error but yields no reference is still a failure, and nothing is
    // kept.
    if (lastError_ != platform::DnssdService::noError || !reference)
        return false;
    service_ = std::move(reference);
    registration_ = wanted;
    current_ = std::move(current);
    return true;
}

void HostQUICServiceAdvertisement::registrationDidReply(std::uint32_t flags, std::int32_t error) {
    // Only a successful reply carrying the add flag confirms the registration; any other reply,
    // including one without error but without the flag, is treated as its loss.
    if (error == platform::DnssdService::noError && (flags & platform::DnssdService::addFlag) != 0) {
        onRegistrationChange(true);
        return;
    }
    // The error is recorded and the registration is dropped before the change is reported, so the
    // handler sees the cleared state.
    lastError_ = error;
    if (current_)
        *current_ = false;
    current_.reset();
    service_.reset();
    registration_.reset();
    onRegistrationChange(false);
}

olvista::ProtocolClock::Duration HostQUICServiceAdvertisementRetry::delay(int attempt) {
    using namespace std::chrono_literals;
    // Attempts 0 to 4 double from 500 ms: 500 ms, 1 s, 2 s, 4 s, 8 s; attempt 5 and later stay at
    // 8 s.
    if (attempt < 5)
        return std::chrono::duration_cast<olvista::ProtocolClock::Duration>(500ms * (1 << attempt));
    return std::chrono::duration_cast<olvista::ProtocolClock::Duration>(8s);
}

platform::Task<void> HostQUICServiceAdvertisementRetry::schedule(
    const asio::any_io_executor& executor, const olvista::ProtocolClock& clock,
    std::function<asio::awaitable<void>()> operation) {
    const auto wait = delay(attempt);
    // The attempt counter stops at 5, which already selects the capped delay.
    attempt = std::min(attempt + 1, 5);
    return platform::Task<void>::startWithToken(
        executor, [clock, wait, operation = std::move(operation)](platform::CancellationToken token) {
            return [](olvista::ProtocolClock clock, olvista::ProtocolClock::Duration wait,
                      std::function<asio::awaitable<void>()> operation,
                      platform::CancellationToken token) -> asio::awaitable<void> {
                try {
                    // A sleep that throws is taken as cancellation and ends the task without
                    // running the operation.
                    co_await clock.sleep(wait);
                } catch (...) {
                    co_return;  // cancelled
                }
                // Cancellation that arrives as the sleep ends is checked again before the
                // operation runs.
                if (token.isCancelled())
                    co_return;
                co_await operation();
            }(clock, wait, std::move(operation), token);
        });
}

std::string advertisedServiceName(const std::string& hostName, olvista::QUICEndpointRole role) {
    static constexpr std::string_view suffix = " (Zadivi Doziro)";
    // Only the lockedAccess role gets the suffix; every other role advertises the host name
    // unchanged.
    if (role != olvista::QUICEndpointRole::lockedAccess)
        return hostName;
    // The longest whole-character prefix that leaves room for the suffix within 63 bytes.
    const std::string base = hostName.size() + suffix.size() < 64
                                 ? hostName
                                 : olvista::UTF8::prefixOfWholeCharacters(hostName, 63 - suffix.size());
    // For example, a 60-byte host name with the 16-byte suffix reaches 76 bytes, so it is cut to
    // at most 47 bytes of whole characters and the result is at most 63 bytes.
    return base + std::string(suffix);
}

}  // namespace kestrand

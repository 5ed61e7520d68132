/*
 * Tests the DNS-SD advertisement of the host's QUIC service, the back-off that paces its retries,
 * and the shortening of the advertised service name. Most tests drive the advertisement through a
 * recording fake that keeps every submitted request together with its reply callback, so a test
 * can call a reply later and watch onRegistrationChange. The fake also counts live references,
 * which shows whether the advertisement still holds a registration. The retry test runs the
 * back-off on an io_context polled by hand against a manual clock. The last test submits through
 * the Avahi-backed service and looks for the result in a browser's output, skipping when a private
 * daemon cannot be started.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "kestrand/quic-service/HostQUICServiceAdvertisement.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "platform/dnssd/AvahiDnssdService.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/platform/dnssd/PrivateAvahi.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using Registration = HostQUICServiceAdvertisement::Registration;

// Records submissions and keeps their reply functions for the test to call.
class RecordingDnssd final : public platform::DnssdService {
public:
    // Each reference adds one to the shared counter and takes it off on destruction, so live
    // equals the number of registrations the advertisement still owns; 0 after a withdrawal shows
    // the reference was dropped.
    struct Reference final : platform::DnssdServiceReference {
        explicit Reference(int& live) : live(live) { ++live; }
        ~Reference() override { --live; }
        int& live;
    };
    // The request and its reply are recorded before nextStatus is checked, so a refused submission
    // still appears in requests and replies; a Reference is handed out only on success, so a
    // refusal leaves live unchanged.
    std::int32_t registerService(const platform::DnssdRegistrationRequest& request, Reply reply,
                                 std::unique_ptr<platform::DnssdServiceReference>& reference) override {
        requests.push_back(request);
        replies.push_back(std::move(reply));
        if (nextStatus != noError)
            return nextStatus;
        reference = std::make_unique<Reference>(live);
        return noError;
    }
    std::vector<platform::DnssdRegistrationRequest> requests;
    std::vector<Reply> replies;
    // Returned by every later submission until the test sets it back, as refusalsAndFailureReplies
    // does.
    std::int32_t nextStatus = noError;
    int live = 0;
};

// The text record is in length-prefixed form: the byte 3 followed by the three bytes of a=1, which
// the browser test later finds as "a=1". The interface list is an empty vector, which is treated
// differently from no list at all (see aMissingInterfaceWithdrawsAndFails).
Registration registration(std::uint16_t port = 4433) {
    return {std::string(olvista::ProtocolIdentifiers::Bonjour::quicServiceType),
            "host (Zadivi Doziro)",
            port,
            {3, 'a', '=', '1'},
            true,
            false,
            std::vector<std::uint32_t>{}};
}

// Each test gets a fresh fake and advertisement; changes keeps every value passed to
// onRegistrationChange, in order.
class HostQUICServiceAdvertisementTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingDnssd> dnssd = std::make_shared<RecordingDnssd>();
    HostQUICServiceAdvertisement advertisement{dnssd};
    std::vector<bool> changes;
    void SetUp() override {
        advertisement.onRegistrationChange = [this](bool ok) { changes.push_back(ok); };
    }
};

// The second, identical call returns true without reaching the service, so exactly one request is
// recorded.
TEST_F(HostQUICServiceAdvertisementTest, theSameRegistrationIsSubmittedOnce) {
    EXPECT_TRUE(advertisement.registerService(registration()));
    EXPECT_TRUE(advertisement.registerService(registration()));
    ASSERT_EQ(dnssd->requests.size(), 1u);
    EXPECT_EQ(dnssd->requests[0].flags, 0x120000u);
    EXPECT_EQ(dnssd->requests[0].port, 4433);
    EXPECT_EQ(dnssd->requests[0].serviceType, "_brivon._udp");
    EXPECT_EQ(advertisement.lastError(), 0);
}

// Withdrawing when nothing is registered succeeds and submits nothing. Withdrawing a live
// registration releases its reference without calling onRegistrationChange.
TEST_F(HostQUICServiceAdvertisementTest, withdrawingDeallocatesWithoutTellingTheOwner) {
    EXPECT_TRUE(advertisement.registerService(std::nullopt));
    EXPECT_TRUE(dnssd->requests.empty());
    ASSERT_TRUE(advertisement.registerService(registration()));
    EXPECT_TRUE(advertisement.registerService(std::nullopt));
    EXPECT_EQ(dnssd->live, 0);
    EXPECT_TRUE(changes.empty());
    dnssd->replies[0](0x2, 0);  // a late reply of the withdrawn registration is ignored
    EXPECT_TRUE(changes.empty());
}

// Each of the three changes (peer-to-peer requirement, one interface, two interfaces) causes a new
// submission, giving four requests. live stays at 1, so each resubmission releases the reference
// it replaces.
TEST_F(HostQUICServiceAdvertisementTest, aChangeOfPeerToPeerOrInterfaceResubmits) {
    ASSERT_TRUE(advertisement.registerService(registration()));
    auto required = registration();
    required.requiresPeerToPeer = true;
    ASSERT_TRUE(advertisement.registerService(required));
    auto other = required;
    other.interfaceIndexes = std::vector<std::uint32_t>{7};
    ASSERT_TRUE(advertisement.registerService(other));
    auto both = required;
    both.interfaceIndexes = std::vector<std::uint32_t>{7, 9};
    ASSERT_TRUE(advertisement.registerService(both));
    EXPECT_EQ(dnssd->requests.size(), 4u);
    EXPECT_EQ(dnssd->requests[0].interfaceIndexes, std::vector<std::uint32_t>{});
    EXPECT_EQ(dnssd->requests[2].interfaceIndexes, std::vector<std::uint32_t>{7});
    EXPECT_EQ(dnssd->requests[3].interfaceIndexes, (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(dnssd->live, 1);
}

// An absent interface list (nullopt) fails the call and also withdraws the registration already
// held: live drops to 0 and registration() is empty.
TEST_F(HostQUICServiceAdvertisementTest, aMissingInterfaceWithdrawsAndFails) {
    ASSERT_TRUE(advertisement.registerService(registration()));
    auto missing = registration();
    missing.interfaceIndexes = std::nullopt;
    EXPECT_FALSE(advertisement.registerService(missing));
    EXPECT_EQ(advertisement.lastError(), -65552);
    EXPECT_EQ(dnssd->live, 0);
    EXPECT_FALSE(advertisement.registration());
}

// A non-zero status from the service fails registerService and becomes lastError. A reply without
// the add flag reports false, drops the registration and its reference, yet leaves lastError at 0,
// so a failure that arrives by reply is not recorded as an error code.
TEST_F(HostQUICServiceAdvertisementTest, refusalsAndFailureReplies) {
    dnssd->nextStatus = platform::DnssdService::serviceNotRunning;
    EXPECT_FALSE(advertisement.registerService(registration()));
    EXPECT_EQ(advertisement.lastError(), platform::DnssdService::serviceNotRunning);
    dnssd->nextStatus = 0;

    ASSERT_TRUE(advertisement.registerService(registration()));
    dnssd->replies.back()(0x2, 0);
    EXPECT_EQ(changes, std::vector<bool>{true});
    dnssd->replies.back()(0, 0);  // no add flag counts as a failure
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(advertisement.lastError(), 0);
    EXPECT_FALSE(advertisement.registration());
    EXPECT_EQ(dnssd->live, 0);

    auto huge = registration();
    // 65,536 bytes is one more than a 16-bit length can count; the call is refused.
    huge.textRecord.assign(65'536, 0);
    EXPECT_FALSE(advertisement.registerService(huge));
}

// Without a reset, each schedule waits twice as long as the one before, starting at 500 ms and
// capped at 8 s. For each wait the clock is moved to 1 ms short of it, and nothing must fire; the
// last millisecond fires it. reset brings the wait back to 500 ms.
TEST(HostQUICServiceAdvertisementRetryTest, backOffDoublesToEightSecondsAndResets) {
    asio::io_context context;
    fakes::ManualClock clock;
    // restart is needed because poll leaves the context stopped once it runs out of ready work,
    // and later polls would then do nothing.
    const auto drain = [&] {
        context.restart();
        context.poll();
    };
    HostQUICServiceAdvertisementRetry retry;
    std::vector<std::uint64_t> firedAt;
    // The returned task handle is kept only by the final use, which cancels it.
    const auto schedule = [&] {
        return retry.schedule(context.get_executor(), clock.clock(), [&]() -> asio::awaitable<void> {
            firedAt.push_back(clock.now());
            co_return;
        });
    };
    const std::vector<std::chrono::milliseconds> expected{500ms, 1s, 2s, 4s, 8s, 8s};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto wait = expected[index];
        const auto start = clock.now();
        schedule();
        drain();
        clock.advance(wait - 1ms);
        drain();
        EXPECT_EQ(firedAt.size(), index);
        clock.advance(1ms);
        drain();
        // The clock counts nanoseconds, so the wait is converted before it is compared: 500 ms
        // must show up as 500,000,000.
        ASSERT_EQ(firedAt.back() - start, static_cast<std::uint64_t>(std::chrono::nanoseconds(wait).count()));
    }
    retry.reset();
    schedule();
    drain();
    clock.advance(500ms);
    drain();
    EXPECT_EQ(firedAt.size(), expected.size() + 1);

    // A cancelled retry never runs its operation.
    auto task = schedule();
    drain();
    task.cancel();
    clock.advance(10s);
    drain();
    EXPECT_EQ(firedAt.size(), expected.size() + 1);
}

// For the locked role, the 16-byte suffix is appended and the name is cut so the total stays
// within 63 bytes: 47 bytes plus 16 gives 63, so a 48-byte name loses one byte.
TEST(AdvertisedServiceNameTest, cutsTheHostNameAtWholeCharacters) {
    const auto locked = olvista::QUICEndpointRole::lockedAccess;
    const std::string name47(47, 'h');
    EXPECT_EQ(advertisedServiceName(name47, locked), name47 + " (Zadivi Doziro)");
    EXPECT_EQ(advertisedServiceName(name47, locked).size(), 63u);
    EXPECT_EQ(advertisedServiceName(std::string(48, 'h'), locked), name47 + " (Zadivi Doziro)");
    // "é" is two bytes: 24 of them are 48 bytes, so one goes and 46 bytes remain.
    std::string accents;
    for (int i = 0; i < 24; ++i)
        accents += "\xC3\xA9";
    EXPECT_EQ(advertisedServiceName(accents, locked), accents.substr(0, 46) + " (Zadivi Doziro)");
    const std::string trailingSpace = std::string(46, 'h') + " x";
    // 46 h's plus " x" is 48 bytes; cutting to 47 keeps the blank, which is not trimmed, so two
    // blanks come before the suffix.
    EXPECT_EQ(advertisedServiceName(trailingSpace, locked), std::string(46, 'h') + "  (Zadivi Doziro)");
    const std::string long80(80, 'd');
    // For the desktop role an 80-byte name comes back unchanged, with no suffix and no cut.
    EXPECT_EQ(advertisedServiceName(long80, olvista::QUICEndpointRole::desktop), long80);
}

// The advertisement through the real DNS-SD service, seen by a browser.
TEST(HostQUICServiceAdvertisementAvahiTest, registrationIsVisibleToABrowser) {
    std::string whyNot;
    // whyNot receives the reason when no private daemon can be started, and the test is skipped.
    auto avahi = dnssdtest::PrivateAvahi::start(whyNot);
    if (!avahi)
        GTEST_SKIP() << "skipped: " << whyNot;
    asio::io_context context;
    HostQUICServiceAdvertisement advertisement(
        std::make_shared<platform::AvahiDnssdService>(context.get_executor()));
    std::vector<bool> changes;
    advertisement.onRegistrationChange = [&](bool ok) { changes.push_back(ok); };
    auto wanted = registration(5151);
    wanted.name = advertisedServiceName("locked-host", olvista::QUICEndpointRole::lockedAccess);
    // One 10 s deadline covers both the submission loop and the wait for its reply.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool submitted = false;
    // Submission is repeated, with the context run for 20 ms between tries, until it is accepted
    // or the deadline passes.
    while (!submitted && std::chrono::steady_clock::now() < deadline) {
        submitted = advertisement.registerService(wanted);
        context.run_for(20ms);
    }
    ASSERT_TRUE(submitted) << advertisement.lastError();
    // The registration counts only once the reply has come through onRegistrationChange.
    while (changes.empty() && std::chrono::steady_clock::now() < deadline)
        context.run_for(20ms);
    EXPECT_EQ(changes, std::vector<bool>{true});
    bool seen = false;
    // A match needs a line that starts with "=;" and holds the escaped name, a ";5151;" field and
    // the quoted text entry.
    const auto lines = avahi->browse("_brivon._udp");
    for (const auto& line : lines) {
        // The browser escapes blanks and brackets as decimal codes.
        if (line.rfind("=;", 0) == 0 &&
            line.find("locked-host\\032\\040Zadivi\\032Doziro\\041") != std::string::npos &&
            line.find(";5151;") != std::string::npos && line.find("\"a=1\"") != std::string::npos)
            seen = true;
    }
    // On failure, the last browser line is printed.
    EXPECT_TRUE(seen) << (lines.empty() ? std::string("no lines") : lines.back());
}

}  // namespace
}  // namespace kestrand

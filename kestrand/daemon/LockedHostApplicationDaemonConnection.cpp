/*
 * Serves the application's IPC calls to the daemon for the user this connection belongs to. Every
 * call's arguments are wiped when handleCall returns, whatever path it takes. Work that outlives
 * the call carries its own copies of what it needs. Status is answered with its encoded JSON. The
 * other accepted methods share one spawn that answers success or failure.
 */
#include "kestrand/daemon/LockedHostApplicationDaemonConnection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kestrand/daemon/LockedHostXPCReply.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "platform/ipc/IpcError.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "shared/LockedHostXPCProtocols.hpp"

namespace kestrand {
namespace {

namespace Protocol = LockedHostApplicationDaemonProtocol;

}  // namespace

bool LockedHostApplicationDaemonConnection::handleCall(const std::string& method,
                                                       platform::IpcValues arguments, Reply reply) {
    // Arguments carry secrets (a provision holds shared secrets and the host's private key): the
    // message's copies are wiped once the call has taken what it needs.
    struct WipeArguments {
        platform::IpcValues& values;
        ~WipeArguments() { platform::wipe(values); }
    } wipeArguments{arguments};
    const auto controller = controller_;
    const auto user = userIdentifier_;
    std::function<asio::awaitable<void>()> operation;
    if (method == Protocol::provision) {
        const auto* data = argument<std::vector<std::uint8_t>>(arguments, 0);
        if (!data) {
            return false;
        }
        operation = [controller, user,
                     data = std::make_shared<const platform::SecureBytes>(*data)]() -> asio::awaitable<void> {
            // The size is checked first, so an oversize provision is refused before authorization
            // or decoding.
            if (data->size() > LockedHostXPCServices::maximumProvisionByteCount) {
                throw LockedHostAccessError(LockedHostAccessError::Code::payloadTooLarge);
            }
            // Nothing of a provision is read before its caller passed the caller check.
            controller->authorizeProvisionCaller(user);
            // A provision carries the host key and the clients' shared secrets: its text is read without
            // leaving copies in freed memory.
            auto provision = olvista::decodeSecretJson<LockedHostProvision>(data->view());
            co_await controller->applyProvision(std::move(provision), user);
        };
    } else if (method == Protocol::clearProvision) {
        operation = [controller, user]() { return controller->clearProvision(user); };
    } else if (method == Protocol::rotateQUICIdentity || method == Protocol::resetQUICIdentity) {
        const bool reset = method == Protocol::resetQUICIdentity;
        // Rotation and reset share one controller call, told apart by the flag.
        operation = [controller, user, reset]() { return controller->changeQUICIdentity(reset, user); };
    } else if (method == Protocol::setAquaSessionActive) {
        const auto* value = argument<bool>(arguments, 0);
        if (!value) {
            return false;
        }
        operation = [controller, user, active = *value]() {
            return controller->setAquaSessionActive(active, user);
        };
    } else if (method == Protocol::status) {
        // Status is spawned on its own because its reply carries data. The reply is two values:
        // the JSON bytes and an empty value on success, or an empty value and the error's
        // description on failure.
        asio::co_spawn(
            controller->executor(),
            [controller, user, reply]() -> asio::awaitable<void> {
                try {
                    const auto status = co_await controller->status(user);
                    const auto json = olvista::encodeJson(status);
                    reply({std::vector<std::uint8_t>(json.begin(), json.end()), std::monostate{}});
                } catch (...) {
                    reply({std::monostate{}, describe(std::current_exception())});
                }
            },
            asio::detached);
        return true;
    } else {
        return false;
    }
    asio::co_spawn(
        controller->executor(),
        [operation = std::move(operation), reply]() -> asio::awaitable<void> {
            try {
                co_await operation();
                reply(successReply());
            } catch (...) {
                reply(failureReply(std::current_exception()));
            }
        },
        asio::detached);
    return true;
}

}  // namespace kestrand

/*
 * Serves the IPC calls an agent connection makes to the daemon. handleCall and handleOneWay check
 * each method's argument types on the calling side, then run the work as a coroutine on the
 * controller's executor. Each coroutine carries copies of the controller pointer and the
 * connection identifier. Calls answer through a success or failure reply, while the one-way
 * capture failure report has no answer and swallows its errors.
 */
#include "kestrand/daemon/LockedHostAgentDaemonConnection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kestrand/daemon/LockedHostXPCReply.hpp"
#include "kestrand/daemon/UserVisibleCharacters.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "shared/LockedHostXPCProtocols.hpp"

namespace kestrand {
namespace {

namespace Protocol = LockedHostAgentDaemonProtocol;

LockedHostAccessError tooLarge() {
    return LockedHostAccessError(LockedHostAccessError::Code::payloadTooLarge);
}

}  // namespace

// Returns false for an unknown method or arguments of the wrong type, leaving the answer to the
// caller. Once true is returned, `reply` is always run by the spawned coroutine.
bool LockedHostAgentDaemonConnection::handleCall(const std::string& method, platform::IpcValues arguments,
                                                 Reply reply) {
    // Local copies are what the lambdas capture, so they do not reach back through `this` when
    // they run later.
    const auto controller = controller_;
    const auto identifier = identifier_;
    std::function<asio::awaitable<void>()> operation;
    if (method == Protocol::registerLoginWindowAgent) {
        operation = [controller, identifier, link = link_]() -> asio::awaitable<void> {
            // An agent whose connection is already invalid is refused rather than registered.
            if (!link->connection()->isValid()) {
                throw LockedHostAccessError(LockedHostAccessError::Code::daemonUnavailable);
            }
            co_await controller->registerAgent(link, identifier);
        };
    } else if (method == Protocol::submitStreamConfiguration) {
        auto* data = std::get_if<std::vector<std::uint8_t>>(arguments.empty() ? nullptr : &arguments[0]);
        if (!data) {
            return false;
        }
        operation = [controller, identifier, data = std::move(*data)]() mutable -> asio::awaitable<void> {
            // Size limits are checked inside the operation, so an oversize payload gets a failure
            // reply instead of the false return used for malformed arguments.
            if (data.size() > LockedHostXPCServices::maximumStreamConfigurationByteCount) {
                throw tooLarge();
            }
            co_await controller->submitStreamConfiguration(std::move(data), identifier);
        };
    } else if (method == Protocol::submitVideoFrame) {
        auto* data = std::get_if<std::vector<std::uint8_t>>(arguments.empty() ? nullptr : &arguments[0]);
        const auto* timestamp = argument<std::uint64_t>(arguments, 1);
        const auto* keyframe = argument<bool>(arguments, 2);
        if (!data || !timestamp || !keyframe) {
            return false;
        }
        operation = [controller, identifier, data = std::move(*data), timestamp = *timestamp,
                     keyframe = *keyframe]() mutable -> asio::awaitable<void> {
            if (data.size() > LockedHostXPCServices::maximumVideoFrameByteCount) {
                throw tooLarge();
            }
            co_await controller->submitVideoFrame(std::move(data), timestamp, keyframe, identifier);
        };
    } else {
        return false;
    }
    asio::co_spawn(
        controller->executor(),
        [operation = std::move(operation), reply]() mutable -> asio::awaitable<void> {
            try {
                co_await operation();
                // A success reply is sent only after the controller's operation completed without
                // throwing. Any exception becomes the failure reply.
                reply(successReply());
            } catch (...) {
                reply(failureReply(std::current_exception()));
            }
        },
        asio::detached);
    return true;
}

bool LockedHostAgentDaemonConnection::handleOneWay(const std::string& method, platform::IpcValues arguments) {
    // No other one-way method is accepted here.
    if (method != Protocol::reportCaptureFailure) {
        return false;
    }
    const auto* text = argument<std::string>(arguments, 0);
    if (!text) {
        return false;
    }
    asio::co_spawn(
        controller_->executor(),
        [controller = controller_, identifier = identifier_,
         kept =
             firstUserVisibleCharacters(*text, maximumCaptureFailureCharacters)]() -> asio::awaitable<void> {
            try {
                co_await controller->reportCaptureFailure(kept, identifier);
            } catch (const std::exception&) {
            }
        },
        asio::detached);
    return true;
}

}  // namespace kestrand

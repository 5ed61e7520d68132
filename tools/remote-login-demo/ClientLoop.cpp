/*
 * Drives the client's io_context on the caller's thread in short slices, checking a condition
 * between slices. runUntil is the core loop; runFor, the void await and nextFrame are built on it,
 * while drainFrames only takes frames already decoded and never runs the loop.
 */
#include "tools/remote-login-demo/ClientLoop.hpp"

namespace remotelogin {

bool ClientLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // `done` is checked before the deadline, so a condition that already holds returns true
        // even with a zero limit.
        if (done()) {
            return true;
        }
        if (isInterrupted() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Each pass blocks for at most `slice_`, which bounds how late `done` and the interruption
        // are noticed.
        context_.run_for(slice_);
    }
}

void ClientLoop::runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

void ClientLoop::await(asio::awaitable<void> operation, std::chrono::milliseconds limit) {
    await(
        [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
            co_await std::move(inner);
            co_return true;
        }(std::move(operation)),
        limit);
}

std::optional<testclient::DecodedFrame> ClientLoop::nextFrame(testclient::TestClient& client,
                                                              std::chrono::milliseconds limit) {
    std::optional<testclient::DecodedFrame> frame;
    runUntil(
        [&] {
            frame = client.tryNextFrame();
            // An ended session stops the wait at once instead of running out the limit.
            return frame.has_value() || client.hasEnded();
        },
        limit);
    return frame;
}

std::size_t ClientLoop::drainFrames(testclient::TestClient& client,
                                    std::optional<testclient::DecodedFrame>& latest) {
    std::size_t count = 0;
    while (auto frame = client.tryNextFrame()) {
        latest = std::move(frame);
        ++count;
    }
    return count;
}

}  // namespace remotelogin

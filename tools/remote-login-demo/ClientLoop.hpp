#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "tools/test-client/DecodedFrame.hpp"
#include "tools/test-client/TestClient.hpp"

namespace remotelogin {

// The test client's event loop, run on the caller's thread in short slices so the caller can wait
// for what the client observes (a frame, the end of its session) and give up after a limit. Every
// call returns early, as failed, once `interrupted` (when given) is set. A slice bounds how late
// the condition of a wait is looked at: a caller whose conditions cost something (a call to
// another process) takes longer ones.
class ClientLoop {
public:
    explicit ClientLoop(const std::atomic<bool>* interrupted = nullptr,
                        std::chrono::milliseconds slice = std::chrono::milliseconds(1))
        : interrupted_(interrupted), slice_(slice) {}

    asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs the loop until `done` holds or `limit` passes; returns `done`'s last answer.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs the loop for `duration` (or until interrupted).
    void runFor(std::chrono::milliseconds duration);

    // Runs `operation` on the loop and returns its result; throws its exception, or
    // std::runtime_error when it did not finish within `limit`.
    template <class T>
    T await(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
            bool done = false;
        };
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(context_, std::move(operation), [outcome](std::exception_ptr error, T value) {
            outcome->error = error;
            if (!error) {
                outcome->value.emplace(std::move(value));
            }
            outcome->done = true;
        });
        if (!runUntil([&] { return outcome->done; }, limit)) {
            throw std::runtime_error(isInterrupted() ? "interrupted" : "the client did not finish in time");
        }
        if (outcome->error) {
            std::rethrow_exception(outcome->error);
        }
        return std::move(*outcome->value);
    }
    void await(asio::awaitable<void> operation, std::chrono::milliseconds limit);

    // The next decoded frame of `client`, waiting at most `limit`; nothing when none came or the
    // session ended.
    std::optional<testclient::DecodedFrame> nextFrame(testclient::TestClient& client,
                                                      std::chrono::milliseconds limit);
    // Takes every frame decoded so far; `latest` becomes the last of them. Returns how many.
    std::size_t drainFrames(testclient::TestClient& client, std::optional<testclient::DecodedFrame>& latest);

    bool isInterrupted() const { return interrupted_ != nullptr && interrupted_->load(); }

private:
    asio::io_context context_;
    // Keeps the loop able to run while the client has no work.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    const std::atomic<bool>* interrupted_;
    std::chrono::milliseconds slice_;
};

}  // namespace remotelogin

/*
 * Stands in for the screen capture source in tests: each content query takes a scripted answer.
 * Each stream it makes records its display, configuration and output in a StreamState shared with
 * the test through `streams`. A stream's start only stores its completion, so the test decides
 * when and how the start finishes by calling completeStart on that state. stop only sets a flag
 * the test can check.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/capture/ScreenCaptureSource.hpp"

namespace fakes {

// A capture source whose content queries answer from a script and whose streams start only when
// the test completes them.
class FakeScreenCaptureSource final : public platform::ScreenCaptureSource {
public:
    struct StreamState {
        platform::CaptureDisplay display;
        platform::CaptureConfiguration configuration;
        platform::CaptureOutput output;
        std::function<void(std::exception_ptr)> completion;
        bool stopped = false;

        void completeStart(std::exception_ptr error = nullptr) {
            // The completion is moved out and the state's slot is cleared before it runs, so each
            // stored completion runs once. A null error reports a successful start.
            auto done = std::exchange(completion, nullptr);
            done(error);
        }
    };

    // Each query takes the next answer; the last one repeats. A null content pointer throws `error`.
    std::deque<std::function<platform::ShareableContent()>> answers;
    int queries = 0;
    std::vector<std::shared_ptr<StreamState>> streams;

    platform::ShareableContent shareableContent() override {
        ++queries;
        // The script must hold at least one answer before the first query, since front on an empty
        // deque is undefined.
        auto answer = answers.front();
        // The last answer is never popped, so with answers A and B the queries return A, B, B, B
        // and so on.
        if (answers.size() > 1) {
            answers.pop_front();
        }
        return answer();
    }

    std::unique_ptr<platform::ScreenCaptureStream> makeStream(
        const platform::CaptureDisplay& display, const platform::CaptureConfiguration& configuration,
        platform::CaptureOutput output) override {
        auto state = std::make_shared<StreamState>();
        state->display = display;
        state->configuration = configuration;
        state->output = std::move(output);
        // The returned Stream and `streams` share one state, so the test can still complete or
        // inspect it after the stream object is gone.
        streams.push_back(state);
        return std::make_unique<Stream>(state);
    }

private:
    class Stream final : public platform::ScreenCaptureStream {
    public:
        explicit Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
        void start(std::function<void(std::exception_ptr)> completion) override {
            state_->completion = std::move(completion);
        }
        void stop() override { state_->stopped = true; }

    private:
        std::shared_ptr<StreamState> state_;
    };
};

}  // namespace fakes

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/encoder/EncoderSession.hpp"

namespace fakes {

// An encoder session that answers only when the test says so: in any order, with a dropped frame,
// an error status or a sample of the test's choosing. Everything it saw stays readable after the
// owner dropped it.
struct FakeEncoderSessionState {
    struct Submission {
        platform::VideoFramePtr frame;
        std::int64_t presentationTimestampNanoseconds = 0;
        bool forceKeyframe = false;
        platform::EncoderOutputHandler handler;
        bool answered = false;
    };

    platform::EncoderCodec codec = platform::EncoderCodec::h264;
    bool lowLatency = false;
    std::optional<bool> hardware = true;
    platform::EncoderStatus encodeStatus = 0;
    std::map<platform::EncoderProperty, platform::EncoderStatus> propertyStatus;
    std::vector<std::pair<platform::EncoderProperty, platform::EncoderPropertyValue>> properties;
    int prepareCount = 0;
    bool invalidated = false;
    // Runs inside `encode`, for example to answer at once or to let a manual clock advance.
    std::function<void(Submission&)> onEncode;

    std::mutex mutex;
    std::vector<Submission> submissions;

    std::size_t submissionCount() {
        std::lock_guard guard(mutex);
        return submissions.size();
    }

    // Calls the handler of submission `index` (0-based) with the given outcome.
    void answer(std::size_t index, platform::EncoderStatus status,
                std::optional<platform::EncodedSample> sample) {
        platform::EncoderOutputHandler handler;
        {
            std::lock_guard guard(mutex);
            auto& submission = submissions.at(index);
            submission.answered = true;
            handler = submission.handler;
        }
        handler(status, std::move(sample));
    }

    std::optional<platform::EncoderPropertyValue> property(platform::EncoderProperty key) const {
        for (const auto& [k, v] : properties) {
            if (k == key) {
                return v;
            }
        }
        return std::nullopt;
    }
};

// A sample as a session would return it: a keyframe carries the parameter sets.
inline platform::EncodedSample fakeSample(std::int64_t pts, bool keyframe,
                                          std::vector<std::uint8_t> data = {0, 0, 0, 2, 0x65, 0x88}) {
    platform::EncodedSample sample;
    sample.data = std::move(data);
    sample.presentationTimestampNanoseconds = pts;
    sample.notSync = !keyframe;
    if (keyframe) {
        sample.formatDescription = platform::EncoderFormatDescription{{{0x67, 0x64}, {0x68, 0xEE}}, false};
    }
    return sample;
}

class FakeEncoderSession final : public platform::EncoderSession {
public:
    explicit FakeEncoderSession(std::shared_ptr<FakeEncoderSessionState> state) : state_(std::move(state)) {}

    platform::EncoderCodec codec() const override { return state_->codec; }
    std::optional<bool> isHardware() const override { return state_->hardware; }
    platform::EncoderStatus setProperty(platform::EncoderProperty key,
                                        const platform::EncoderPropertyValue& value) override {
        state_->properties.emplace_back(key, value);
        const auto status = state_->propertyStatus.find(key);
        return status == state_->propertyStatus.end() ? 0 : status->second;
    }
    platform::EncoderStatus prepare() override {
        ++state_->prepareCount;
        return 0;
    }
    platform::EncoderStatus encode(platform::VideoFramePtr frame, std::int64_t pts,
                                   std::optional<std::int64_t>, bool forceKeyframe,
                                   platform::EncoderOutputHandler handler) override {
        if (state_->encodeStatus != 0) {
            return state_->encodeStatus;
        }
        std::size_t index = 0;
        {
            std::lock_guard guard(state_->mutex);
            state_->submissions.push_back({std::move(frame), pts, forceKeyframe, std::move(handler), false});
            index = state_->submissions.size() - 1;
        }
        if (state_->onEncode) {
            FakeEncoderSessionState::Submission copy;
            {
                std::lock_guard guard(state_->mutex);
                copy = state_->submissions[index];
            }
            state_->onEncode(copy);
        }
        return 0;
    }
    void invalidate() override { state_->invalidated = true; }

private:
    std::shared_ptr<FakeEncoderSessionState> state_;
};

class FakeEncoderSessionFactory final : public platform::EncoderSessionFactory {
public:
    // Decides per candidate: the status of creation (non-zero: refused) and how the session behaves.
    std::function<platform::EncoderStatus(FakeEncoderSessionState&)> configure;
    // What the factory declares of a kind of session before making one; none by default.
    std::function<std::optional<bool>(platform::EncoderCodec, bool lowLatency)> declares;
    std::vector<std::shared_ptr<FakeEncoderSessionState>> sessions;

    std::optional<bool> isHardware(platform::EncoderCodec codec, bool lowLatency) const override {
        return declares ? declares(codec, lowLatency) : std::nullopt;
    }

    std::unique_ptr<platform::EncoderSession> create(platform::EncoderCodec codec, int, int, bool lowLatency,
                                                     platform::EncoderStatus& status) override {
        auto state = std::make_shared<FakeEncoderSessionState>();
        state->codec = codec;
        state->lowLatency = lowLatency;
        status = configure ? configure(*state) : 0;
        if (status != 0) {
            return nullptr;
        }
        sessions.push_back(state);
        return std::make_unique<FakeEncoderSession>(state);
    }

    FakeEncoderSessionState& last() { return *sessions.back(); }
};

}  // namespace fakes

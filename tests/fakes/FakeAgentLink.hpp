/*
 * Plays the agent connection in tests. Each call is counted or recorded in a public field. Each
 * completion either runs at once or waits in a queue until the test resolves it with answerRelock
 * or failPendingCalls.
 */
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/daemon/LockedHostAgentLink.hpp"

namespace fakes {

// An agent connection whose replies the test gives (or withholds). By default capture starts and
// stops answer at once, and the relock question with `relockAnswer`; when that is empty, the
// question waits for `answerRelock`.
class FakeAgentLink final : public kestrand::LockedHostAgentLink {
public:
    bool answersStartCapture = true;
    bool answersStopCapture = true;
    // Defaults to false, so unless a test changes it, the relock question is answered at once with
    // "does not prevent".
    std::optional<bool> relockAnswer = false;
    std::vector<std::string> startRequests;
    int stopRequests = 0;
    int relockQuestions = 0;
    std::vector<std::string> inputs;
    int inputResets = 0;
    int keyframeRequests = 0;
    bool invalidated = false;
    // Completions held back while the matching answersStartCapture or answersStopCapture flag is
    // false, or while relockAnswer is empty; oldest first.
    std::deque<CaptureCompletion> pendingStarts;
    std::deque<std::function<void()>> pendingStops;
    std::deque<RelockCompletion> pendingRelocks;

    void startCapture(std::vector<std::uint8_t> requestJson, CaptureCompletion completion) override {
        // The request bytes are kept as text so tests can compare them with expected JSON strings.
        startRequests.emplace_back(requestJson.begin(), requestJson.end());
        if (answersStartCapture) {
            // An immediate start answers with no error and success true.
            completion(nullptr, true, std::nullopt);
        } else {
            pendingStarts.push_back(std::move(completion));
        }
    }
    void stopCapture(std::function<void()> reply) override {
        ++stopRequests;
        if (answersStopCapture) {
            reply();
        } else {
            pendingStops.push_back(std::move(reply));
        }
    }
    void physicalInteractionPreventsRelock(RelockCompletion completion) override {
        ++relockQuestions;
        if (relockAnswer) {
            completion(nullptr, *relockAnswer);
        } else {
            pendingRelocks.push_back(std::move(completion));
        }
    }
    void handleInput(std::vector<std::uint8_t> eventJson) override {
        inputs.emplace_back(eventJson.begin(), eventJson.end());
    }
    void resetInputState() override { ++inputResets; }
    void requestKeyframe() override { ++keyframeRequests; }
    void invalidate() override { invalidated = true; }

    void answerRelock(bool preventsRelock) {
        // Each completion is popped before it is called, so one that asks the relock question
        // again while relockAnswer is empty is queued and answered by this same loop.
        while (!pendingRelocks.empty()) {
            auto completion = std::move(pendingRelocks.front());
            pendingRelocks.pop_front();
            completion(nullptr, preventsRelock);
        }
    }
    // Waiting starts get the error with success false, and waiting relocks get the error with
    // false. Waiting stops are dropped without being called.
    void failPendingCalls(std::exception_ptr error) {
        for (auto& start : pendingStarts)
            start(error, false, std::nullopt);
        for (auto& relock : pendingRelocks)
            relock(error, false);
        pendingStarts.clear();
        pendingRelocks.clear();
        pendingStops.clear();
    }
};

}  // namespace fakes

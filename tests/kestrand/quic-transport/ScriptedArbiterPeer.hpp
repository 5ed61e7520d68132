#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kestrand/quic-transport/QUICNativeSlotArbiter.hpp"

namespace kestrand {

// A connection as the slot arbiter sees it, each answer set by the test: where it comes from, the
// Retry round trip it showed, whether its request is in, and how far its admission has come. The
// arbiter's end is kept in `endedWith` and passed on to `onEnd`.
class ScriptedArbiterPeer final : public QUICNativeSlotArbiter::Peer {
public:
    using Code = QUICNativeTransportError::Code;

    ScriptedArbiterPeer(std::string address, std::optional<std::chrono::nanoseconds> retryRoundTrip,
                        std::function<void(Code)> onEnd = {})
        : address_(std::move(address)), retryRoundTrip_(retryRoundTrip), onEnd_(std::move(onEnd)) {}

    std::string sourceAddress() const override { return address_; }
    bool addressIsProven() const override { return retryRoundTrip_.has_value(); }
    std::optional<std::chrono::nanoseconds> retryRoundTrip() const override { return retryRoundTrip_; }
    bool requestArrived() const override { return requestIn; }
    std::chrono::nanoseconds roundTrip() const override { return roundTripTime; }
    AdmissionState admission() const override { return state; }
    bool isEnding() const override { return ending || endedWith.has_value(); }
    void end(Code code) override {
        if (!endedWith) {
            endedWith = code;
            if (onEnd_) {
                onEnd_(code);
            }
        }
    }

    bool requestIn = false;
    std::chrono::nanoseconds roundTripTime = std::chrono::milliseconds(20);
    AdmissionState state;
    // Set when something other than the arbiter ends it.
    bool ending = false;
    std::optional<Code> endedWith;

private:
    std::string address_;
    std::optional<std::chrono::nanoseconds> retryRoundTrip_;
    std::function<void(Code)> onEnd_;
};

}  // namespace kestrand

/*
 * Times each input from its send to the first frame that differs enough from the picture before
 * it. `latest_` carries the most recent decoded frame between calls; measure and settle both
 * refresh it, so each measurement's baseline is the picture current when it starts.
 */
#include "tools/remote-login-demo/InputToPhotonProbe.hpp"

namespace remotelogin {
namespace {

std::uint64_t steadyNanoseconds() {
    // The test client stamps its frames on this clock.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::optional<double> InputToPhotonProbe::measure(const std::function<asio::awaitable<void>()>& send,
                                                  std::chrono::milliseconds limit) {
    std::optional<testclient::DecodedFrame> drained;
    // Frames decoded before the send belong to earlier changes; taking them first makes the
    // baseline the picture just before this input.
    loop_.drainFrames(client_, drained);
    if (drained) {
        latest_ = std::move(*drained);
    }
    const testclient::DecodedFrame baseline = latest_;
    std::uint64_t sentAt = 0;
    loop_.await(
        [&]() -> asio::awaitable<void> {
            // The stamp is taken on the loop just before `send` is called, so the time includes
            // handing the input to the client.
            sentAt = steadyNanoseconds();
            auto sending = send();
            co_await std::move(sending);
        }(),
        limit);
    std::optional<std::uint64_t> shownAt;
    loop_.runUntil(
        [&] {
            while (auto frame = client_.tryNextFrame()) {
                latest_ = std::move(*frame);
                // Each frame is compared with the baseline, not with the frame before it, so a
                // change spread over several frames counts once enough samples differ in total.
                if (latest_.changedSamples(baseline, changeThreshold) >= minimumChangedSamples) {
                    shownAt = latest_.receivedAtNanoseconds;
                    return true;
                }
            }
            // With no frame showing the input yet, the wait goes on unless the session ended.
            return client_.hasEnded();
        },
        limit);
    if (!shownAt) {
        return std::nullopt;
    }
    // For example, sent at 1,000,000,000 ns and shown at 1,012,500,000 ns gives 12.5 ms.
    return static_cast<double>(*shownAt - sentAt) / 1e6;
}

void InputToPhotonProbe::settle(std::chrono::milliseconds quiet) {
    loop_.runFor(quiet);
    std::optional<testclient::DecodedFrame> drained;
    loop_.drainFrames(client_, drained);
    if (drained) {
        latest_ = std::move(*drained);
    }
}

}  // namespace remotelogin

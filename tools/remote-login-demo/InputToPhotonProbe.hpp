#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/test-client/DecodedFrame.hpp"
#include "tools/test-client/TestClient.hpp"

namespace remotelogin {

// Input to photon as the client sees it: from the moment an input is handed to the client to the
// moment the first decoded frame that shows its effect is out of the decoder. A frame shows the
// effect when enough luma samples differ from the last frame decoded before the input was sent, so
// frames that only refine or repeat the old picture do not count.
class InputToPhotonProbe {
public:
    // A typed dot in the login screen's field changes 144 samples by far more than this.
    static constexpr int changeThreshold = 24;
    static constexpr std::size_t minimumChangedSamples = 16;

    InputToPhotonProbe(ClientLoop& loop, testclient::TestClient& client, testclient::DecodedFrame latest)
        : loop_(loop), client_(client), latest_(std::move(latest)) {}

    // Sends what `send` sends and waits at most `limit` for a frame that shows it. Returns the
    // latency in milliseconds, or nothing when no such frame came (or the session ended).
    std::optional<double> measure(const std::function<asio::awaitable<void>()>& send,
                                  std::chrono::milliseconds limit);

    // Takes the frames decoded meanwhile (those of changes that were not measured), so the next
    // measurement starts from the picture on screen.
    void settle(std::chrono::milliseconds quiet);

    const testclient::DecodedFrame& latest() const { return latest_; }

private:
    ClientLoop& loop_;
    testclient::TestClient& client_;
    testclient::DecodedFrame latest_;
};

}  // namespace remotelogin

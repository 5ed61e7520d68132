#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "olvista/core/PairingCredential.hpp"
#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/test-client/DecodedFrame.hpp"
#include "tools/test-client/TestClient.hpp"

namespace remotelogin {

// Time to first frame, from the client's connect call to its first decoded keyframe, cut where the
// client can see a step end (milliseconds):
//   transport     the QUIC handshake with TLS done
//   admission     the host's answer to the session request read (grant checked)
//   handshake     the session handshake verified
//   captureAndEncode  the video configuration arrived: the host asked the agent to capture, the
//                 agent started capturing and encoded its first keyframe (the configuration carries
//                 that keyframe's parameter sets, so the two cannot be told apart from here)
//   firstPacket   the keyframe's first datagram arrived (the acknowledgment of the configuration
//                 going to the host, and the host starting to send)
//   delivery      the keyframe's last byte arrived and it was decoded
struct FirstFrameTimeline {
    double transport = 0;
    double admission = 0;
    double handshake = 0;
    double captureAndEncode = 0;
    double firstPacket = 0;
    double delivery = 0;
    double total = 0;
};

struct FirstFrame {
    std::shared_ptr<testclient::TestClient> client;
    testclient::DecodedFrame frame;
    FirstFrameTimeline timeline;
};

// Connects a client (video over datagrams unless `options` says otherwise) and waits for its first
// decoded frame. Throws testclient::TestClientError, or std::runtime_error when no frame came
// within `limit`.
FirstFrame connectForFirstFrame(ClientLoop& loop, const asio::ip::udp::endpoint& endpoint,
                                const olvista::PairingCredential& credential,
                                testclient::TestClientOptions options, std::chrono::milliseconds limit);

}  // namespace remotelogin

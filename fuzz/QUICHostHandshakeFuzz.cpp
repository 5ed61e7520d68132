// The host's side of the session handshake, with its negotiation, fed what a client sends: the
// genuine client's messages (each possibly with one byte changed) or any bytes, in any order, and
// the local approval given whenever the host waits for it. The host may only refuse with protocol
// errors, and a finished handshake keeps no secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "fuzz/FuzzInput.hpp"
#include "olvista/core/Error.hpp"
#include "tests/olvista/quic-session/QUICHandshakeRun.hpp"

using olvista::QUICHostHandshake;
using quictest::HandshakeRun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput input(data, size);
    HandshakeRun run;
    auto host = run.makeHost();
    auto client = HandshakeRun::makeClient();
    std::deque<std::vector<std::uint8_t>> genuine;
    bool clientFailed = false;
    const auto toClient = [&](const std::vector<std::uint8_t>& message) {
        if (clientFailed) {
            return;
        }
        try {
            if (auto answer = client.receive(message, HandshakeRun::clientGeneration)) {
                genuine.push_back(std::move(*answer));
            }
        } catch (const olvista::Error&) {
            clientFailed = true;
        }
    };
    genuine.push_back(client.start(HandshakeRun::clientGeneration));
    for (int step = 0; step < 64 && !input.empty(); ++step) {
        try {
            switch (input.u8() % 3) {
                case 0: {
                    if (genuine.empty()) {
                        break;
                    }
                    auto message = std::move(genuine.front());
                    genuine.pop_front();
                    if (const auto change = input.u8(); change != 0 && !message.empty()) {
                        message[input.u16() % message.size()] ^= change;
                    }
                    for (const auto& reply : host.receive(message, HandshakeRun::hostGeneration)) {
                        toClient(reply);
                    }
                    break;
                }
                case 1: {
                    const auto bytes = input.bytes(input.u16() % 2048);
                    for (const auto& reply : host.receive(bytes, HandshakeRun::hostGeneration)) {
                        toClient(reply);
                    }
                    break;
                }
                default:
                    if (host.state() == QUICHostHandshake::State::awaitingLocalApproval) {
                        toClient(host.completeAfterLocalApproval(HandshakeRun::hostGeneration));
                    }
                    break;
            }
        } catch (const olvista::Error&) {
        }
        // A verified handshake always names the client it authenticated.
        if (host.state() == QUICHostHandshake::State::verified && !host.authenticatedHello()) {
            std::abort();
        }
        if ((host.state() == QUICHostHandshake::State::failed ||
             host.state() == QUICHostHandshake::State::verified) &&
            host.holdsSecrets()) {
            std::abort();
        }
    }
    return 0;
}

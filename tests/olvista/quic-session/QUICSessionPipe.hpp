#pragma once

// A client and a host framed handshake joined by two in-memory byte pipes, cut into chunks by a
// chosen rule, up to the two interactive sessions; and a way to name the error a call throws.

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICFramedHandshake.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "tests/olvista/quic-session/QUICControlCodecTestSupport.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeRun.hpp"

namespace quictest {

inline constexpr std::uint64_t framedHostGeneration = HandshakeRun::hostGeneration;
inline constexpr std::uint64_t framedClientGeneration = HandshakeRun::clientGeneration;

// "none", or "Type.case" of what the call threw.
inline std::string failure(const std::function<void()>& call) {
    try {
        call();
        return "none";
    } catch (const olvista::QUICReliableStreamError& error) {
        return std::string("QUICReliableStreamError.") + olvista::QUICReliableStreamError::name(error.code);
    } catch (const olvista::QUICControlError& error) {
        return std::string("QUICControlError.") + olvista::QUICControlError::name(error.code);
    } catch (const olvista::QUICTransferAuthorizationError& error) {
        return std::string("QUICTransferAuthorizationError.") +
               olvista::QUICTransferAuthorizationError::name(error.code) +
               (error.feature.empty() ? "" : "(" + error.feature + ")");
    } catch (...) {
        return thrown([] { throw; });
    }
}

inline std::string streamError(olvista::QUICReliableStreamError::Code code) {
    return std::string("QUICReliableStreamError.") + olvista::QUICReliableStreamError::name(code);
}
inline std::string stateError(olvista::QUICHandshakeStateError::Code code) {
    return text(code);
}

// Every feature a working session of these tests selects.
inline std::vector<std::string> sessionFeatures() {
    return olvista::testing::closedSelection({"clipboard-transfer", "drag-and-drop", "drag-transfer-resume",
                                              "quic-priority-control", "screenshot-capture",
                                              "shared-clipboard"});
}

struct SessionSetup {
    olvista::QUICHandshakePurpose purpose = olvista::QUICHandshakePurpose::normalSession;
    std::vector<std::string> features = sessionFeatures();
};

inline olvista::QUICHostHandshake makeHostHandshake(const HandshakeRun& run, const SessionSetup& setup) {
    using VideoCodec = olvista::control_message::VideoCodec;
    const olvista::QUICSessionPolicy policy = setup.purpose == olvista::QUICHandshakePurpose::transportCheck
                                                  ? olvista::QUICSessionPolicy{}
                                                  : olvista::QUICSessionPolicy{true, false};
    return olvista::QUICHostHandshake(sessionIdentifier(), clientIdentifier(), setup.purpose, policy,
                                      binding(), secret(0x33), framedHostGeneration,
                                      {VideoCodec::hevc, VideoCodec::h264},
                                      {olvista::SystemAudioCodec::linearPCMInt16}, setup.features,
                                      run.resolver(), run.signer(), [] { return filled(0x22); });
}

inline olvista::QUICClientHandshake makeClientHandshake(const SessionSetup& setup) {
    using VideoCodec = olvista::control_message::VideoCodec;
    ClientHelloFields fields;
    fields.purpose = setup.purpose;
    fields.features = setup.features;
    if (setup.purpose == olvista::QUICHandshakePurpose::transportCheck) {
        fields.policy = {};
    }
    return olvista::QUICClientHandshake(fields.make(), binding(), secret(0x44), secret(0x33),
                                        framedClientGeneration, {VideoCodec::h264, VideoCodec::hevc},
                                        {olvista::SystemAudioCodec::linearPCMInt16}, setup.features);
}

// How a pipe cuts what is waiting in it: given the bytes waiting, how many the next read takes.
using Cutter = std::function<std::size_t(std::size_t waiting)>;

inline Cutter oneByteCuts() {
    return [](std::size_t) { return std::size_t{1}; };
}
inline Cutter wholeCuts() {
    return [](std::size_t waiting) { return waiting; };
}
inline Cutter randomCuts(unsigned seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    return [random](std::size_t waiting) {
        return std::uniform_int_distribution<std::size_t>(1, waiting)(*random);
    };
}

struct Pipe {
    Bytes bytes;
    void write(const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    void write(const std::vector<Bytes>& more) {
        for (const auto& piece : more) {
            write(piece);
        }
    }
    Bytes read(const Cutter& cut, std::size_t limit) {
        const std::size_t count = std::min({cut(bytes.size()), bytes.size(), limit});
        Bytes chunk(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        return chunk;
    }
};

// Both ends of one session, run over the pipes until both hold their interactive sessions. The
// host writes `hostFirstMessages` right behind its completion, before the client reads any of it,
// so the client's hand-over sees them arrive with, or after, the last handshake record.
struct SessionPipe {
    HandshakeRun run;
    SessionSetup setup;
    olvista::QUICFramedHandshake host;
    olvista::QUICFramedHandshake client;
    Pipe toHost;
    Pipe toClient;

    explicit SessionPipe(SessionSetup chosen = {})
        : setup(std::move(chosen)),
          host(makeHostHandshake(run, setup), sessionIdentifier(), framedHostGeneration),
          client(makeClientHandshake(setup), sessionIdentifier(), framedClientGeneration) {}

    // Runs both handshakes up to the host's approval.
    void runToApproval(const Cutter& cut) {
        EXPECT_TRUE(host.start().empty());
        toHost.write(client.start());
        while (!host.awaitingLocalApproval()) {
            if (!toHost.bytes.empty()) {
                toClient.write(host.receiveForInteractiveSession(toHost.read(cut, 65'536)));
            } else if (!toClient.bytes.empty()) {
                toHost.write(client.receiveForInteractiveSession(toClient.read(cut, 65'536)));
            } else {
                FAIL() << "both pipes ran dry before the approval";
            }
        }
    }

    // The host approves, sends its completion and `hostFirstMessages`; the client reads until it
    // is verified. Returns the messages the client's session decoded from what followed.
    struct Sessions {
        olvista::QUICInteractiveSession host;
        olvista::QUICInteractiveSession client;
        std::vector<olvista::QUICControlMessage> clientReceived;
    };
    Sessions complete(const Cutter& cut,
                      const std::vector<olvista::QUICControlMessage>& hostFirstMessages = {}) {
        toClient.write(host.completeAfterLocalApproval());
        host.hostCompletionDidSend(framedHostGeneration);
        auto hostSession = host.takeInteractiveSessionAfterAdmission(framedHostGeneration);
        for (const auto& message : hostFirstMessages) {
            toClient.write(hostSession.encode(message, framedHostGeneration));
        }
        while (!client.isVerified()) {
            EXPECT_FALSE(toClient.bytes.empty());
            toHost.write(client.receiveForInteractiveSession(toClient.read(cut, 65'536)));
        }
        EXPECT_TRUE(toHost.bytes.empty());
        auto clientSession = client.takeInteractiveSessionAfterAdmission(framedClientGeneration);
        std::vector<olvista::QUICControlMessage> received;
        while (clientSession.hasPendingBytes()) {
            if (auto message = clientSession.receivePending(framedClientGeneration)) {
                received.push_back(std::move(*message));
            }
        }
        drain(clientSession, toClient, cut, framedClientGeneration, received);
        return Sessions{std::move(hostSession), std::move(clientSession), std::move(received)};
    }

    // Reads everything waiting in the pipe through the session, in chunks cut by `cut`.
    static void drain(olvista::QUICInteractiveSession& session, Pipe& pipe, const Cutter& cut,
                      std::uint64_t generation, std::vector<olvista::QUICControlMessage>& received) {
        while (!pipe.bytes.empty()) {
            const Bytes chunk = pipe.read(cut, 65'536);
            std::int64_t offset = 0;
            while (offset < static_cast<std::int64_t>(chunk.size())) {
                auto result = session.receive(chunk, offset, generation);
                EXPECT_GT(result.consumedByteCount, 0);
                offset += result.consumedByteCount;
                if (result.message) {
                    received.push_back(std::move(*result.message));
                }
            }
        }
    }
};

}  // namespace quictest

// What each connection of a wave does, by its behaviour.
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "tools/test-client/AdmissionAttacker.hpp"
#include "tools/test-client/AttackWaveWorker.hpp"
#include "tools/test-client/TestClient.hpp"

namespace testclient {
namespace {

using namespace std::chrono_literals;

// After the host answered a stall's token without a Handshake packet (a refusal, or the first
// datagram of its answer), how long the stall still waits for one.
constexpr auto handshakeAfterOtherAnswer = 250ms;

// Long enough for the client's last datagram (its close) to pass the relay on a busy machine.
constexpr auto relayLinger = 200ms;

platform::ClientParameters clientParameters(const SourceRelay& relay, std::chrono::milliseconds timeout) {
    auto parameters = attackerParameters(relay.clientEndpoint().address().to_string());
    parameters.quic.handshakeTimeout = timeout;
    return parameters;
}

}  // namespace

asio::awaitable<void> AttackWave::Worker::stall(std::shared_ptr<SourceRelay> relay,
                                                std::shared_ptr<asio::steady_timer> wake) {
    auto client = platform::QuicConnection::connect(context_.get_executor(), relay->clientEndpoint(),
                                                    clientParameters(*relay, options_.handshakeTimeout));
    client->start();
    const auto deadline = std::chrono::steady_clock::now() + options_.heldRetry() + options_.stallWatch;
    std::optional<std::chrono::steady_clock::time_point> otherAnswerAt;
    while (!stopping_) {
        const auto& seen = relay->observed();
        if (seen.hostHandshake) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        auto until = deadline;
        if (seen.hostOtherAnswer) {
            otherAnswerAt = otherAnswerAt.value_or(now);
            until = std::min(until, *otherAnswerAt + handshakeAfterOtherAnswer);
        }
        if (now >= until) {
            break;
        }
        wake->expires_at(until);
        asio::error_code ignored;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    note(relay->observed(), false);
    // Whatever the client says now (retransmissions, its close) the relay keeps from the host.
    client->cancel();
    relay->close();
}

asio::awaitable<void> AttackWave::Worker::resendingStall(std::shared_ptr<SourceRelay> relay,
                                                         std::shared_ptr<asio::steady_timer> wake) {
    // The client hears everything the host sends, so it sees the host end the connection; it gives
    // up on its own only after the watch.
    const auto watch = options_.heldRetry() + options_.resendWatch;
    auto client =
        platform::QuicConnection::connect(context_.get_executor(), relay->clientEndpoint(),
                                          clientParameters(*relay, watch + options_.handshakeTimeout));
    client->start();
    const auto deadline = std::chrono::steady_clock::now() + watch;
    std::optional<std::chrono::steady_clock::time_point> otherAnswerAt;
    std::optional<std::chrono::steady_clock::time_point> nextResend;
    bool endedByHost = false;
    while (!stopping_) {
        // A close the host sent ends it at once, before the client's own draining is over.
        if (client->peerClose() || client->isTerminal()) {
            endedByHost = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        const auto& seen = relay->observed();
        // The host's handshake began with the Initial that carried the token, or with the first
        // one when it asked for no Retry.
        const bool begun = seen.tokenSent || (seen.hostHandshake && !seen.retry);
        auto until = deadline;
        if (begun) {
            if (!nextResend) {
                nextResend = now + options_.resendInterval;
            } else if (now >= *nextResend) {
                wave_.tally_.resent += relay->resendInitial() ? 1 : 0;
                nextResend = now + options_.resendInterval;
            }
            until = std::min(until, *nextResend);
        } else if (seen.hostOtherAnswer) {
            // Refused before any handshake: no token comes.
            otherAnswerAt = otherAnswerAt.value_or(now);
            until = std::min(until, *otherAnswerAt + handshakeAfterOtherAnswer);
            if (now >= until) {
                break;
            }
        }
        wake->expires_at(until);
        asio::error_code ignored;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    note(relay->observed(), false);
    wave_.tally_.endedByHost += endedByHost ? 1 : 0;
    client->cancel();
    relay->close();
}

asio::awaitable<void> AttackWave::Worker::replayedHello(std::shared_ptr<DirectSource> source,
                                                        std::shared_ptr<asio::steady_timer> wake) {
    const auto& hello = *wave_.hello_;
    std::vector<std::uint8_t> destination(hello.destinationSize());
    std::vector<std::uint8_t> sourceId(hello.sourceSize());
    platform::SecureRandom::fillBytes(destination);
    platform::SecureRandom::fillBytes(sourceId);
    source->send(hello.initial(destination, sourceId, {}, 0));
    const auto hold = options_.heldRetry();
    const auto deadline = std::chrono::steady_clock::now() + hold + options_.stallWatch;
    std::optional<std::chrono::steady_clock::time_point> answerRetryAt;
    std::optional<std::chrono::steady_clock::time_point> otherAnswerAt;
    while (!stopping_) {
        const auto& seen = source->observed();
        if (seen.hostHandshake) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        auto until = deadline;
        if (source->retry() && !seen.tokenSent) {
            answerRetryAt = answerRetryAt.value_or(now + hold);
            if (now >= *answerRetryAt) {
                // The same hello, to the Retry's source ID and under its keys, with the token; the
                // packet number goes on from the first Initial's.
                const auto& retry = *source->retry();
                source->send(hello.initial(retry.source, sourceId, retry.token, 1), true);
                continue;
            }
            until = std::min(until, *answerRetryAt);
        } else if (seen.hostOtherAnswer) {
            otherAnswerAt = otherAnswerAt.value_or(now);
            until = std::min(until, *otherAnswerAt + handshakeAfterOtherAnswer);
        }
        if (now >= until) {
            break;
        }
        wake->expires_at(until);
        asio::error_code ignored;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    note(source->observed(), false);
    source->close();
}

asio::awaitable<void> AttackWave::Worker::afterHandshake(std::shared_ptr<SourceRelay> relay) {
    auto connection = platform::QuicConnection::connect(context_.get_executor(), relay->clientEndpoint(),
                                                        clientParameters(*relay, options_.handshakeTimeout));
    endsOnStop(connection);
    connection->start();
    bool ready = false;
    try {
        co_await connection->ready();
        ready = true;
    } catch (const std::exception&) {
    }
    // A handshake the wave's stop cut short says nothing of the host.
    if (ready || !stopping_) {
        note(relay->observed(), ready);
    }
    if (ready) {
        try {
            switch (options_.behaviour) {
                case AttackBehaviour::closeEarly:
                    co_await pause(options_.closeEarlyAfter);
                    break;
                case AttackBehaviour::trickle:
                    co_await trickle(connection);
                    break;
                default:
                    // The host opens no stream to a connection that never asked for admission: this
                    // returns (or throws) when the connection ends.
                    while (!stopping_ && co_await connection->acceptStream()) {
                    }
                    break;
            }
        } catch (const std::exception&) {
        }
    }
    connection->cancel();
    co_await closeAfterLinger(std::move(relay));
}

asio::awaitable<void> AttackWave::Worker::trickle(std::shared_ptr<platform::QuicConnection> connection) {
    // The header of a session request; any will do, as it never arrives whole.
    olvista::UUID request;
    request.bytes.fill(0x7a);
    const olvista::QUICDirectAdmissionHeader header(olvista::QUICDirectAdmissionRecordKind::sessionRequest,
                                                    request, 64);
    const auto encoded = header.encoded();
    auto stream = co_await connection->openStream(true);
    for (std::size_t index = 0; index + 1 < encoded.size() && !stopping_ && !connection->isTerminal();
         ++index) {
        std::vector<std::uint8_t> byte{encoded[index]};
        co_await stream->send(std::move(byte), false);
        ++wave_.tally_.bytesTrickled;
        co_await pause(options_.trickleInterval);
    }
    while (!stopping_ && co_await connection->acceptStream()) {
    }
}

asio::awaitable<void> AttackWave::Worker::wrongRequest(std::shared_ptr<SourceRelay> relay) {
    // A request once sent ends only with the host's answer: none begins after the wave stopped.
    if (stopping_) {
        relay->close();
        co_return;
    }
    TestClientOptions options;
    options.localAddress = relay->clientEndpoint().address().to_string();
    options.decodesVideo = false;
    options.connectTimeout = options_.handshakeTimeout;
    bool completed = false;
    bool rejected = false;
    try {
        const auto response = co_await TestClient::requestIdentity(
            context_.get_executor(), relay->clientEndpoint(), *options_.unknownCredential, options);
        completed = true;
        rejected = response.refusal() != nullptr;
    } catch (const TestClientError& error) {
        completed = error.code != TestClientError::Code::connectionFailed;
        rejected = completed;
    } catch (const std::exception&) {
    }
    note(relay->observed(), completed);
    wave_.tally_.requestsRejected += rejected ? 1 : 0;
    co_await closeAfterLinger(std::move(relay));
}

asio::awaitable<void> AttackWave::Worker::closeAfterLinger(std::shared_ptr<SourceRelay> relay) {
    asio::steady_timer linger(context_, relayLinger);
    asio::error_code ignored;
    co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    relay->close();
}

}  // namespace testclient

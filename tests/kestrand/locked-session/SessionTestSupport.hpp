/*
 * Provides fakes and builders for driving a locked-host client session over an authenticated QUIC
 * transport in tests. `FakeSessionSide` is the one record shared by `FakeMedia`, `FakeAdapter` and
 * the transport closures that `makeTransport` builds, so a single ordered `log` shows calls across
 * all of them. A call whose name is in `park` is held on a `Waiter` until the test calls `release`
 * or `fail`, which lets a test interleave its own steps with a session that is mid-call. `start`
 * spawns a session coroutine and records how it ended. The remaining helpers build capabilities, a
 * stream configuration, control messages and input events, and `sentOfAll` picks sent messages by
 * kind.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "kestrand/locked-session/LockedHostClientSession.hpp"
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "platform/async/Waiter.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace kestrand::testing {

using Kind = olvista::ControlMessageKind;
using TransportCode = QUICApplicationTransportError::Code;

// Defaults give QUIC transport at the protocol's QUIC version, HEVC video, no audio codec, no
// features, and the names "client-1" and "host-1".
inline olvista::AuthenticatedSessionCapabilities capabilities(
    std::vector<std::string> features = {}, std::optional<olvista::SystemAudioCodec> audio = std::nullopt,
    std::string client = "client-1", std::string host = "host-1") {
    return olvista::AuthenticatedSessionCapabilities::fromValues(
        olvista::AuthenticatedSessionCapabilities::Transport::quic,
        olvista::ProtocolIdentifiers::QUIC::version, std::move(client), std::move(host),
        olvista::control_message::VideoCodec::hevc, audio, std::move(features));
}

// A coroutine started on the test's io_context; the test drains the context and looks at the outcome.
struct Started {
    // Held through `shared_ptr` so the copy returned to the test and the copy captured by the
    // completion handler see the same flag and error.
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
    bool done() const { return *finished; }
    bool failed() const { return *error != nullptr; }
    // Rethrows the stored exception and returns a copy of it only if it is an `E`; returns nullopt
    // when there is no error or it is of another type.
    template <class E>
    std::optional<E> errorAs() const {
        if (!*error) {
            return std::nullopt;
        }
        try {
            std::rethrow_exception(*error);
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

// Nothing runs until the test runs `io`; on a normal return the handler stores a null
// exception_ptr, so `failed()` stays false while `done()` turns true.
inline Started start(asio::io_context& io, asio::awaitable<void> body) {
    Started started;
    asio::co_spawn(io, std::move(body), [s = started](std::exception_ptr error) {
        *s.error = error;
        *s.finished = true;
    });
    return started;
}

// One call into a fake that the test may hold until it releases it, or fail.
struct ParkedCall {
    std::string what;
    std::shared_ptr<platform::Waiter<void>> waiter;
};

// The session connection, media connection and adapter behind a transport, recording every call
// in one log. Calls whose name is in `park` wait until the test releases them.
struct FakeSessionSide {
    std::vector<std::string> log;
    std::vector<std::vector<olvista::ControlMessage>> sent;
    // Shared so the transport's `authorityIsCurrent` closure reads the same flag that
    // `cancelImplementation` clears.
    std::shared_ptr<std::atomic<bool>> authority = std::make_shared<std::atomic<bool>>(true);
    // Names are matched exactly, e.g. "media.start", "media.receive" or "send " followed by the
    // kind of the batch's first message.
    std::set<std::string> park;
    std::deque<ParkedCall> parked;
    // When set, each transport send throws a runtime_error with this text, after it has been
    // logged, stored and released from any park.
    std::optional<std::string> failSendWith;
    int cancels = 0;
    // How often the session told the session connection that it is ending.
    int closings = 0;
    // The value `FakeMedia::receive` returns to the session.
    bool mediaConsumes = false;
    // Runs as the media connection's receive ends, in the task that called it.
    std::function<void()> atEndOfMediaReceive;

    // A call not named in `park` returns at once; a named one is queued in arrival order and
    // suspends until its waiter is resumed or failed.
    asio::awaitable<void> maybePark(const std::string& what) {
        if (!park.contains(what)) {
            co_return;
        }
        auto waiter = platform::Waiter<void>::make();
        parked.push_back({what, waiter});
        co_await waiter->wait();
    }
    // Releases the oldest parked call.
    void release() {
        // The ASSERT only returns from this helper, so a test that calls it with nothing parked
        // goes on past the failure.
        ASSERT_FALSE(parked.empty());
        auto call = parked.front();
        parked.pop_front();
        call.waiter->resume();
    }
    // The parked coroutine resumes by throwing `error` out of its wait, so the faked call fails
    // with it.
    void fail(std::exception_ptr error) {
        ASSERT_FALSE(parked.empty());
        auto call = parked.front();
        parked.pop_front();
        call.waiter->fail(error);
    }
};

// Logs each call as "media.<name>"; only start, configureVideo, sendVideo and receive can be
// parked, and sendVideo always reports true.
struct FakeMedia final : AuthenticatedQUICMediaPort {
    explicit FakeMedia(FakeSessionSide& side) : side(side) {}
    FakeSessionSide& side;
    std::optional<QUICMediaConnection::Handlers> handlers;

    asio::awaitable<void> start(QUICMediaConnection::Handlers h) override {
        side.log.push_back("media.start");
        // Kept so a test can call the handlers the session passed in, as if media had arrived.
        handlers = std::move(h);
        co_await side.maybePark("media.start");
    }
    asio::awaitable<void> configureVideo(olvista::control_message::StreamConfig) override {
        side.log.push_back("media.configureVideo");
        co_await side.maybePark("media.configureVideo");
    }
    asio::awaitable<bool> sendVideo(olvista::VideoFramePayload) override {
        side.log.push_back("media.sendVideo");
        co_await side.maybePark("media.sendVideo");
        co_return true;
    }
    asio::awaitable<void> sendAudio(olvista::AudioFramePayload, bool) override {
        side.log.push_back("media.sendAudio");
        co_return;
    }
    asio::awaitable<void> setAudioStreaming(bool) override {
        side.log.push_back("media.setAudioStreaming");
        co_return;
    }
    asio::awaitable<void> receiveSystemAudioState(bool) override {
        side.log.push_back("media.receiveSystemAudioState");
        co_return;
    }
    // Order matters: log, park, then the end hook, then return `mediaConsumes`, so the hook runs
    // only after any parked receive is released.
    asio::awaitable<bool> receive(olvista::QUICControlMessage) override {
        side.log.push_back("media.receive");
        co_await side.maybePark("media.receive");
        if (side.atEndOfMediaReceive) {
            side.atEndOfMediaReceive();
        }
        co_return side.mediaConsumes;
    }
    asio::awaitable<void> close() override {
        side.log.push_back("media.close");
        co_return;
    }
};

// Logs "adapter.send <kind>"; `receive` hands back the control message if the QUIC message holds
// one, otherwise nullopt.
struct FakeAdapter final : AuthenticatedQUICTransferPort {
    explicit FakeAdapter(FakeSessionSide& side) : side(side) {}
    FakeSessionSide& side;
    asio::awaitable<void> send(olvista::ControlMessage message, std::uint64_t, SendImplementation,
                               bool) override {
        side.log.push_back("adapter.send " + std::string(olvista::rawValue(message.kind())));
        co_return;
    }
    asio::awaitable<std::optional<olvista::ControlMessage>> receive(olvista::QUICControlMessage message,
                                                                    std::uint64_t) override {
        side.log.push_back("adapter.receive");
        if (const auto* control = std::get_if<olvista::ControlMessage>(&message.value)) {
            co_return *control;
        }
        co_return std::nullopt;
    }
    asio::awaitable<void> close() override {
        side.log.push_back("adapter.close");
        co_return;
    }
};

// The closures hold a raw pointer to `side`, so `side` must outlive the returned transport; media
// and adapter are left empty unless asked for.
inline AuthenticatedQUICSessionTransport makeTransport(
    FakeSessionSide& side, olvista::AuthenticatedSessionCapabilities caps, bool withMedia, bool withAdapter,
    std::uint64_t generation = 7, olvista::QUICStreamOpener role = olvista::QUICStreamOpener::host) {
    AuthenticatedQUICSessionTransport parts{std::move(caps), generation, role, {}, {}, {}, {},
                                            nullptr,         nullptr,    {}};
    auto authority = side.authority;
    parts.authorityIsCurrent = [authority] { return authority->load(); };
    FakeSessionSide* s = &side;
    // Logs "send" followed by each message kind, stores the batch, parks under "send <first kind>"
    // (just "send " for an empty batch), then throws if `failSendWith` is set.
    parts.sendImplementation = [s](std::vector<olvista::ControlMessage> messages,
                                   bool) -> asio::awaitable<void> {
        std::string line = "send";
        for (const auto& m : messages) {
            line += " " + std::string(olvista::rawValue(m.kind()));
        }
        s->log.push_back(line);
        s->sent.push_back(messages);
        const std::string kindName =
            messages.empty() ? "" : std::string(olvista::rawValue(messages.front().kind()));
        co_await s->maybePark("send " + kindName);
        if (s->failSendWith) {
            throw std::runtime_error(*s->failSendWith);
        }
    };
    // A cancel is counted and makes `authorityIsCurrent` return false from then on.
    parts.cancelImplementation = [s, authority] {
        ++s->cancels;
        authority->store(false);
    };
    parts.closingImplementation = [s] { ++s->closings; };
    // The path is always satisfied over one fixed interface, so path checks never end the session.
    parts.currentPathImplementation = [] {
        return std::optional<platform::NetPath>(platform::NetPath{platform::NetPath::Status::satisfied,
                                                                  platform::NetPath::UnsatisfiedReason::none,
                                                                  {platform::NetInterface{"en0", 2}}});
    };
    if (withMedia) {
        parts.mediaConnection = std::make_shared<FakeMedia>(side);
    }
    if (withAdapter) {
        parts.transferAdapter = std::make_shared<FakeAdapter>(side);
    }
    return AuthenticatedQUICSessionTransport::make(std::move(parts), true);
}

// HEVC at 1920x1080 and 60 frames per second on display "main".
inline olvista::control_message::StreamConfig streamConfig() {
    olvista::control_message::StreamConfig config;
    config.codec = olvista::control_message::VideoCodec::hevc;
    config.width = 1920;
    config.height = 1080;
    config.framesPerSecond = 60;
    config.parameterSets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    config.displayIdentifier = "main";
    return config;
}

// Flattens every sent batch in send order and keeps the messages of the given kind.
inline std::vector<olvista::ControlMessage> sentOfAll(const FakeSessionSide& side, Kind kind) {
    std::vector<olvista::ControlMessage> found;
    for (const auto& list : side.sent) {
        for (const auto& m : list) {
            if (m.kind() == kind) {
                found.push_back(m);
            }
        }
    }
    return found;
}

inline olvista::ControlMessage ping(std::uint64_t identifier = 1) {
    return olvista::ControlMessage::make<Kind::ping>({identifier});
}
inline olvista::ControlMessage pong(std::uint64_t identifier = 1) {
    return olvista::ControlMessage::make<Kind::pong>({identifier});
}
inline olvista::ControlMessage input(olvista::InputEvent event) {
    return olvista::ControlMessage::make<Kind::inputEvent>(std::move(event));
}
// A mouse move at the given x, with y fixed at 10.
inline olvista::InputEvent move(double x) {
    return olvista::InputEvent::MouseMove{x, 10, {}};
}
// A mouse button at (5, 5) in the given state.
inline olvista::InputEvent button(bool pressed) {
    olvista::InputEvent::MouseButton b;
    b.pressed = pressed;
    b.x = 5;
    b.y = 5;
    return b;
}
// A key event with code 4 unless given.
inline olvista::InputEvent key(bool pressed, std::uint16_t code = 4) {
    olvista::InputEvent::Key k;
    k.keyCode = code;
    k.pressed = pressed;
    return k;
}
inline olvista::InputEvent magnify() {
    return olvista::InputEvent::Magnify{};
}

}  // namespace kestrand::testing

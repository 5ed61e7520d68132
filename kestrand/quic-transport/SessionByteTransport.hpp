#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/network/NetError.hpp"
#include "platform/network/NetPath.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace kestrand {

// The interactive stream as the interactive connection holds it: shaped like a platform connection
// (state handler, start, send and receive with completions, cancel), backed by functions. All
// functions may be called from any thread of the connection's executor; so may the handlers and
// completions they receive.
class SessionByteTransport {
public:
    using State = platform::QuicConnection::State;
    using StateHandler = std::function<void(const State&)>;
    using PathHandler = std::function<void(const platform::NetPath&)>;
    using BooleanHandler = std::function<void(bool)>;
    using SendCompletion = std::function<void(std::optional<platform::NetError>)>;
    // The bytes (possibly empty at the end), whether the peer ended its side, and the error.
    using ReceiveCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>, bool,
                                                 std::optional<platform::NetError>)>;

    struct Implementations {
        std::function<void(StateHandler)> setStateHandler;
        std::function<void(PathHandler)> setPathHandler;
        std::function<void(BooleanHandler)> setViabilityHandler;
        std::function<void(BooleanHandler)> setBetterPathHandler;
        std::function<void()> start;
        std::function<void(std::vector<std::uint8_t>, SendCompletion)> send;
        std::function<void(ReceiveCompletion)> receive;
        std::function<void()> cancel;
        std::function<std::optional<platform::NetPath>()> currentPath;
        std::function<std::optional<std::string>()> securityDescription;
        std::string endpointDescription;
    };

    explicit SessionByteTransport(Implementations implementations)
        : implementations_(std::move(implementations)) {}

    void setStateHandler(StateHandler handler) const { implementations_.setStateHandler(std::move(handler)); }
    void setPathHandler(PathHandler handler) const { implementations_.setPathHandler(std::move(handler)); }
    void setViabilityHandler(BooleanHandler handler) const {
        implementations_.setViabilityHandler(std::move(handler));
    }
    void setBetterPathHandler(BooleanHandler handler) const {
        implementations_.setBetterPathHandler(std::move(handler));
    }
    void start() const { implementations_.start(); }
    void send(std::vector<std::uint8_t> bytes, SendCompletion completion) const {
        implementations_.send(std::move(bytes), std::move(completion));
    }
    void receive(ReceiveCompletion completion) const { implementations_.receive(std::move(completion)); }
    void cancel() const { implementations_.cancel(); }
    std::optional<platform::NetPath> currentPath() const { return implementations_.currentPath(); }
    std::optional<std::string> securityDescription() const { return implementations_.securityDescription(); }
    const std::string& endpointDescription() const { return implementations_.endpointDescription; }

private:
    const Implementations implementations_;
};

}  // namespace kestrand

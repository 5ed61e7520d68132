#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "platform/quic/QuicConnection.hpp"

namespace testclient {

// One limit on the whole of a test client's connect, whichever step it is in (the QUIC handshake,
// the admission answer, the session handshake): once it has passed, the connection (when there is
// one) is ended, which fails the step that awaits it, and the caller tells that failure as the
// timeout it is. Runs on the executor given.
class ConnectBound {
public:
    ConnectBound(const asio::any_io_executor& executor, std::chrono::milliseconds limit);
    ~ConnectBound() { stop(); }
    ConnectBound(const ConnectBound&) = delete;
    ConnectBound& operator=(const ConnectBound&) = delete;

    // The connection the steps run on; ended at once when the limit has passed already.
    void watch(const std::shared_ptr<platform::QuicConnection>& connection);
    // The connect is over: nothing is ended after this.
    void stop();
    bool hasPassed() const;
    std::chrono::milliseconds limit() const { return limit_; }

private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        std::weak_ptr<platform::QuicConnection> connection;
        bool passed = false;
    };

    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<State> state_;
};

}  // namespace testclient

#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace testclient {

// One direction of a simulated path: every datagram given to `push` leaves `delay` later, in the
// order it came, through `send`. The line holds the datagrams itself, so whoever feeds it goes back
// to receiving at once and the other direction is never held up. What would make it hold more than
// `capacityBytes` is dropped, as a router's full queue does.
class DelayLine {
public:
    using Send = std::function<void(std::span<const std::uint8_t>)>;

    DelayLine(asio::any_io_executor executor, std::chrono::milliseconds delay, Send send,
              std::size_t capacityBytes = std::size_t{32} << 20);

    // False when the datagram was dropped because the line was full.
    bool push(std::span<const std::uint8_t> datagram);
    // Drops everything still held; nothing is sent after this.
    void close();

    std::chrono::milliseconds delay() const { return delay_; }
    std::size_t heldBytes() const { return heldBytes_; }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    void arm();
    void release();

    std::chrono::milliseconds delay_;
    Send send_;
    std::size_t capacityBytes_;
    std::size_t heldBytes_ = 0;
    std::deque<Held> held_;
    asio::steady_timer timer_;
    bool armed_ = false;
    bool closed_ = false;
    // Fences the timer's handler from a line that has gone.
    std::shared_ptr<DelayLine*> alive_;
};

}  // namespace testclient

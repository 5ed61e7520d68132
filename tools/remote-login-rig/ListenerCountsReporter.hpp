#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/quic/QuicListener.hpp"

namespace remotelogin {

// Keeps what every direct listener of the host's program counted (HostListenerCounts) in a file of
// `directory`, rewritten every `period` while a listener runs and once more after the last one has
// ended, so that it also holds what the listeners that ended counted (up to their last reading: a
// listener gone between two readings loses what it counted in that period). Listeners are only
// watched, never held: a listener kept alive after its run would keep its socket, and with it the
// port a client may still be sent to. No timer is armed while none runs, and the program's stop,
// which waits until its executor has no work left, is held back a period at most. Use on the
// program's executor.
class ListenerCountsReporter : public std::enable_shared_from_this<ListenerCountsReporter> {
public:
    static std::shared_ptr<ListenerCountsReporter> make(asio::any_io_executor executor,
                                                        std::filesystem::path directory,
                                                        std::chrono::milliseconds period);
    // A listener the QUIC service has just started.
    void watch(std::shared_ptr<platform::QuicListener> listener);

private:
    ListenerCountsReporter(asio::any_io_executor executor, std::filesystem::path directory,
                           std::chrono::milliseconds period)
        : directory_(std::move(directory)), period_(period), timer_(std::move(executor)) {}
    // Folds the listeners that are done into `ended_`, writes the file, and ticks again while a
    // listener runs.
    void tick();
    void write();

    std::filesystem::path directory_;
    std::chrono::milliseconds period_;
    asio::steady_timer timer_;
    bool ticking_ = false;
    struct Watched {
        std::weak_ptr<platform::QuicListener> listener;
        platform::QuicListener::Statistics lastRead;
    };
    std::vector<Watched> running_;
    platform::QuicListener::Statistics ended_;
    std::uint64_t listeners_ = 0;
};

}  // namespace remotelogin

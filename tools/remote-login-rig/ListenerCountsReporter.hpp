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
// ended, so that it also holds what the listeners that ended counted. A listener is held until it
// has been cancelled or has failed (it counts nothing after that), and no longer: no timer is armed
// while none runs, and the program's stop, which waits until its executor has no work left, is held
// back a period at most. Use on the program's executor.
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
    std::vector<std::shared_ptr<platform::QuicListener>> running_;
    platform::QuicListener::Statistics ended_;
    std::uint64_t listeners_ = 0;
};

}  // namespace remotelogin

#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "platform/ipc/IpcConnection.hpp"

namespace platform {

// A named service: a Unix stream socket at a fixed path. Every accepted connection goes to the
// delegate, which configures and resumes it and returns true, or returns false to refuse it (the
// connection is then closed unread).
//
// The connections a service holds are capped, per peer user and in all: a new connection beyond a
// cap ends the connection that has been idle longest (no bytes received for the longest time),
// first among the same user's. A peer that opens connections and goes quiet thus only ever costs
// its own oldest ones, and a genuine client still gets in. A reserve of descriptors
// (DescriptorReserve) is given up when the process runs out, so that a connection can still be
// accepted and its peer checked.
class IpcListener : public std::enable_shared_from_this<IpcListener> {
public:
    using Delegate = std::function<bool(const std::shared_ptr<IpcConnection>&)>;

    struct Limits {
        std::size_t maximumConnectionCount = 32;
        std::size_t maximumConnectionCountPerUser = 8;
    };

    // How long accepting pauses after a failure other than being stopped (for instance no free
    // descriptors) before it tries again.
    static constexpr std::chrono::milliseconds acceptRetryDelay{100};

    static std::shared_ptr<IpcListener> make(asio::any_io_executor executor, std::filesystem::path path,
                                             std::size_t maximumBodyByteCount, mode_t mode);
    ~IpcListener();

    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
    void setLimits(Limits limits) { limits_ = limits; }
    // The clock given to every accepted connection (message deadline, idleness).
    void setClock(olvista::ProtocolClock clock) { clock_ = std::move(clock); }
    // Binds (replacing a stale socket left at the path), sets the mode and starts accepting.
    // Throws std::system_error when the path cannot be bound.
    void resume();
    void stop();
    // Ends every connection it accepted that has not ended (its peer sees the end of the stream).
    void endConnections();

    const std::filesystem::path& path() const noexcept { return path_; }
    // Accepted connections that have not ended.
    std::size_t connectionCount();

private:
    IpcListener(asio::any_io_executor executor, std::filesystem::path path, std::size_t maximumBodyByteCount,
                mode_t mode);
    static asio::awaitable<void> acceptLoop(std::shared_ptr<IpcListener> self);
    void admit(const std::shared_ptr<IpcConnection>& connection);
    void forgetEnded();
    // Ends the longest idle connection among those of `user` (all when nothing).
    void endLongestIdle(std::optional<uid_t> user);

    struct Tracked {
        std::weak_ptr<IpcConnection> connection;
        std::optional<uid_t> user;
    };

    asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    std::size_t maximumBodyByteCount_;
    mode_t mode_;
    Delegate delegate_;
    Limits limits_;
    olvista::ProtocolClock clock_;
    std::list<Tracked> connections_;  // in accept order
};

}  // namespace platform

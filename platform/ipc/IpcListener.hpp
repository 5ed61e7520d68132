#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/ipc/IpcConnection.hpp"

namespace platform {

// A named service: a Unix stream socket at a fixed path. Every accepted connection goes to the
// delegate, which configures and resumes it and returns true, or returns false to refuse it (the
// connection is then closed unread).
class IpcListener : public std::enable_shared_from_this<IpcListener> {
public:
    using Delegate = std::function<bool(const std::shared_ptr<IpcConnection>&)>;

    // How long accepting pauses after a failure other than being stopped (for instance no free
    // descriptors) before it tries again.
    static constexpr std::chrono::milliseconds acceptRetryDelay{100};

    static std::shared_ptr<IpcListener> make(asio::any_io_executor executor, std::filesystem::path path,
                                             std::size_t maximumBodyByteCount, mode_t mode);
    ~IpcListener();

    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
    // Binds (replacing a stale socket left at the path), sets the mode and starts accepting.
    // Throws std::system_error when the path cannot be bound.
    void resume();
    void stop();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    IpcListener(asio::any_io_executor executor, std::filesystem::path path, std::size_t maximumBodyByteCount,
                mode_t mode);
    static asio::awaitable<void> acceptLoop(std::shared_ptr<IpcListener> self);

    asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    std::size_t maximumBodyByteCount_;
    mode_t mode_;
    Delegate delegate_;
};

}  // namespace platform

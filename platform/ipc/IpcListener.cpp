#include "platform/ipc/IpcListener.hpp"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace platform {

std::shared_ptr<IpcListener> IpcListener::make(asio::any_io_executor executor, std::filesystem::path path,
                                               std::size_t maximumBodyByteCount, mode_t mode) {
    return std::shared_ptr<IpcListener>(
        new IpcListener(std::move(executor), std::move(path), maximumBodyByteCount, mode));
}

IpcListener::IpcListener(asio::any_io_executor executor, std::filesystem::path path,
                         std::size_t maximumBodyByteCount, mode_t mode)
    : acceptor_(executor), path_(std::move(path)), maximumBodyByteCount_(maximumBodyByteCount), mode_(mode) {}

IpcListener::~IpcListener() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

void IpcListener::resume() {
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path_.c_str());
    }
    acceptor_.open(asio::local::stream_protocol());
    // The socket file must never exist with a wider mode than asked, not even for a moment.
    const mode_t previous = ::umask(static_cast<mode_t>(~mode_ & 0777));
    std::error_code bound;
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_.string()), bound);
    ::umask(previous);
    if (bound) {
        acceptor_.close();
        throw std::system_error(bound, "cannot bind " + path_.string());
    }
    ::chmod(path_.c_str(), mode_);
    acceptor_.listen();
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached);
}

void IpcListener::stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> IpcListener::acceptLoop(std::shared_ptr<IpcListener> self) {
    for (;;) {
        asio::local::stream_protocol::socket socket(self->acceptor_.get_executor());
        std::error_code failed;
        co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, failed));
        if (failed) {
            if (failed == asio::error::operation_aborted || !self->acceptor_.is_open()) {
                co_return;  // stopped
            }
            // Out of descriptors or memory, or a peer that gave up while queued: the service stays.
            // A short pause, so that a lasting shortage does not turn into a busy loop.
            asio::steady_timer pause(self->acceptor_.get_executor(), acceptRetryDelay);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, failed));
            if (!self->acceptor_.is_open()) {
                co_return;
            }
            continue;
        }
        auto connection = IpcConnection::make(std::move(socket), self->maximumBodyByteCount_);
        if (!self->delegate_ || !self->delegate_(connection)) {
            connection->invalidate();
        }
    }
}

}  // namespace platform

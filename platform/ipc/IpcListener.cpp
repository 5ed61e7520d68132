/*
 * Accepts connections on a Unix socket path, hands each to a delegate, and keeps weak track of the
 * admitted ones to enforce per-user and total limits. resume prepares the socket file and spawns
 * acceptLoop, which turns each accepted socket into an IpcConnection and passes it to admit. When
 * an accept fails for lack of descriptors, the DescriptorReserve is released so one more accept
 * can succeed. The reserve is refilled after each accept or pause. An admitted connection beyond a
 * limit causes the longest-idle one to be ended.
 */
#include "platform/ipc/IpcListener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "platform/ipc/DescriptorReserve.hpp"

namespace platform {

std::shared_ptr<IpcListener> IpcListener::make(asio::any_io_executor executor, std::filesystem::path path,
                                               std::size_t maximumBodyByteCount, mode_t mode) {
    return std::shared_ptr<IpcListener>(
        new IpcListener(std::move(executor), std::move(path), maximumBodyByteCount, mode));
}

IpcListener::IpcListener(asio::any_io_executor executor, std::filesystem::path path,
                         std::size_t maximumBodyByteCount, mode_t mode)
    : acceptor_(executor),
      path_(std::move(path)),
      maximumBodyByteCount_(maximumBodyByteCount),
      mode_(mode),
      clock_(olvista::ProtocolClock::continuous()) {
    // Fills the process-wide reserve now, while descriptors are still free, rather than at the
    // first shortage.
    DescriptorReserve::shared();
}

IpcListener::~IpcListener() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

void IpcListener::resume() {
    struct stat existing {};
    // Only an existing socket file is removed. lstat does not follow a symbolic link, so a link or
    // regular file at the path stays, and bind then fails.
    if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path_.c_str());
    }
    acceptor_.open(asio::local::stream_protocol());
    // Accepted sockets inherit it, so the sender of every byte is known from the first on.
    const int enabled = 1;
    ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_PASSCRED, &enabled, sizeof(enabled));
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
    // The loop holds a shared_ptr, which keeps the listener alive until accepting stops.
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached);
}

void IpcListener::stop() {
    std::error_code ignored;
    // Closing cancels the pending accept and ends acceptLoop; admitted connections stay until
    // endConnections.
    acceptor_.close(ignored);
}

void IpcListener::endConnections() {
    // The list is swapped out first, so connections_ is already empty before any connection is
    // invalidated.
    for (auto& tracked : std::exchange(connections_, {})) {
        if (auto connection = tracked.connection.lock()) {
            connection->invalidate();
        }
    }
}

asio::awaitable<void> IpcListener::acceptLoop(std::shared_ptr<IpcListener> self) {
    for (;;) {
        asio::local::stream_protocol::socket socket(self->acceptor_.get_executor());
        std::error_code failed;
        co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, failed));
        // The retry happens at most once per failure, and only when the reserve held descriptors;
        // release returns false when it is empty.
        if (failed && failed != asio::error::operation_aborted && self->acceptor_.is_open() &&
            DescriptorReserve::isExhaustion(failed.value()) && DescriptorReserve::shared().release()) {
            // Out of descriptors: the reserve lets this connection in and its peer be checked.
            failed.clear();
            co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, failed));
        }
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
            // Refilled after the pause, when descriptors may be free again.
            DescriptorReserve::shared().replenish();
            continue;
        }
        auto connection = IpcConnection::make(std::move(socket), self->maximumBodyByteCount_);
        // Connections share the listener's clock, so endLongestIdle compares their activity times
        // on one scale.
        connection->setClock(self->clock_);
        self->admit(connection);
        // Takes back descriptors released for this accept, as far as they are free.
        DescriptorReserve::shared().replenish();
    }
}

void IpcListener::admit(const std::shared_ptr<IpcConnection>& connection) {
    // A connection the delegate declines, or any connection when no delegate is set, is ended at
    // once and not tracked.
    if (!delegate_ || !delegate_(connection)) {
        connection->invalidate();
        return;
    }
    forgetEnded();
    // Connections whose peer is unknown form one group, nullopt, for the per-user limit.
    std::optional<uid_t> user;
    if (connection->peer()) {
        user = connection->peer()->userIdentifier;
    }
    connections_.push_back({connection, user});
    const auto sameUser =
        static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                               [&](const Tracked& tracked) { return tracked.user == user; }));
    // Over the per-user limit, the longest-idle connection of that user is ended, and that may be
    // the new one: with a limit of 3, a fourth connection ends whichever of the four has been idle
    // longest.
    if (sameUser > limits_.maximumConnectionCountPerUser) {
        endLongestIdle(user);
    }
    // The total limit is checked next, across all users.
    if (connections_.size() > limits_.maximumConnectionCount) {
        endLongestIdle(std::nullopt);
    }
}

void IpcListener::forgetEnded() {
    connections_.remove_if([](const Tracked& tracked) {
        const auto connection = tracked.connection.lock();
        return !connection || !connection->isValid();
    });
}

void IpcListener::endLongestIdle(std::optional<uid_t> user) {
    std::shared_ptr<IpcConnection> longest;
    // The lowest lastActivityNanoseconds wins; the strict less-than keeps the earliest connection
    // in list order on ties.
    for (const auto& tracked : connections_) {
        if (user && tracked.user != user) {
            continue;
        }
        auto connection = tracked.connection.lock();
        // Ties go to the connection accepted first.
        if (connection &&
            (!longest || connection->lastActivityNanoseconds() < longest->lastActivityNanoseconds())) {
            longest = std::move(connection);
        }
    }
    if (longest) {
        longest->invalidate();
    }
    // Removes the ended connection, along with any others that ended in the meantime.
    forgetEnded();
}

std::size_t IpcListener::connectionCount() {
    // Pruned first, so only live connections are counted.
    forgetEnded();
    return connections_.size();
}

}  // namespace platform

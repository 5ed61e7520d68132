/*
 * Watches a netlink route socket and turns its messages into NetPath reports. `start` subscribes
 * to link and IPv4/IPv6 address groups, posts one initial report and arms an asynchronous wait.
 * Each time the socket turns readable, the wait drains it, calls `report` and re-arms. `report`
 * refreshes the shared InterfaceTable and calls the handler only when the path differs from
 * `last_`, which `currentPath` also reads. The callbacks hold only weak pointers, so they never
 * keep the monitor alive. `cancel` sets `cancelled_` and closes the socket, which ends the chain.
 */
#include "platform/network/PathMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>

#include "platform/network/NetError.hpp"

namespace platform {

PathMonitor::PathMonitor(const asio::any_io_executor& executor, std::shared_ptr<InterfaceTable> table,
                         Handler handler)
    : netlink_(executor), table_(std::move(table)), handler_(std::move(handler)) {}

PathMonitor::~PathMonitor() {
    // Closing the socket here aborts any pending wait before its members go away.
    cancel();
}

std::shared_ptr<PathMonitor> PathMonitor::start(const asio::any_io_executor& executor,
                                                std::shared_ptr<InterfaceTable> table, Handler handler) {
    if (!table) {
        // A default table refreshes in its own constructor, so it is filled before the first
        // report.
        table = std::make_shared<InterfaceTable>();
    }
    // The constructor is private, which make_shared cannot reach.
    std::shared_ptr<PathMonitor> monitor(new PathMonitor(executor, std::move(table), std::move(handler)));
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        // The monitor built above is destroyed as the exception unwinds.
        throw NetError(NetError::Domain::posix, errno, "netlink socket");
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Link changes plus IPv4 and IPv6 address changes; route changes are not subscribed.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw NetError(NetError::Domain::posix, error, "netlink bind");
    }
    // From here the stream descriptor owns the fd and closes it.
    monitor->netlink_.assign(fd);
    // Subscribe first, then read the table, so no change falls between the two.
    asio::post(executor, [weak = std::weak_ptr(monitor)] {
        // A monitor cancelled before this runs sends no initial report.
        if (auto self = weak.lock(); self && !self->cancelled_) {
            self->report();
        }
    });
    wait(monitor);
    return monitor;
}

void PathMonitor::cancel() {
    cancelled_ = true;
    std::error_code ignored;
    if (netlink_.is_open()) {
        netlink_.close(ignored);
    }
}

void PathMonitor::report() {
    table_->refresh();
    auto path = table_->systemPath();
    // `last_` is empty on the first call, so the first path always reaches the handler; later
    // identical paths are dropped.
    if (last_ && *last_ == path) {
        return;
    }
    last_ = path;
    if (handler_) {
        handler_(path);
    }
}

void PathMonitor::wait(std::weak_ptr<PathMonitor> weak) {
    auto self = weak.lock();
    // A cancelled monitor is not re-armed, which stops the wait loop.
    if (!self || self->cancelled_) {
        return;
    }
    self->netlink_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](std::error_code error) {
        auto monitor = weak.lock();
        // Closing the socket in `cancel` completes a pending wait with an error, which lands here.
        if (error || !monitor || monitor->cancelled_) {
            return;
        }
        // The messages only say that something changed; the table is read afresh.
        std::uint8_t buffer[8192];
        // Drains every queued message without blocking until recv returns 0 or -1, so a burst of
        // changes costs one refresh.
        while (::recv(monitor->netlink_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        monitor->report();
        // Re-arming after the report keeps one wait outstanding at a time.
        wait(weak);
    });
}

}  // namespace platform

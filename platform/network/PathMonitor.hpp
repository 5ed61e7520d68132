#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "platform/network/InterfaceTable.hpp"
#include "platform/network/NetPath.hpp"

namespace platform {

// Watches the system's interfaces over netlink (links and IPv4/IPv6 addresses) and reports the
// path: once right after `start`, then after every change that alters it. The handler runs on the
// executor. Sockets belong to the network namespace of the thread that starts the monitor.
class PathMonitor : public std::enable_shared_from_this<PathMonitor> {
public:
    using Handler = std::function<void(const NetPath&)>;

    // Throws NetError{posix} when the netlink socket cannot be opened.
    static std::shared_ptr<PathMonitor> start(const asio::any_io_executor& executor,
                                              std::shared_ptr<InterfaceTable> table, Handler handler);
    ~PathMonitor();

    void cancel();
    std::optional<NetPath> currentPath() const { return last_; }
    const std::shared_ptr<InterfaceTable>& table() const { return table_; }

private:
    PathMonitor(const asio::any_io_executor& executor, std::shared_ptr<InterfaceTable> table,
                Handler handler);
    void report();
    static void wait(std::weak_ptr<PathMonitor> weak);

    asio::posix::stream_descriptor netlink_;
    std::shared_ptr<InterfaceTable> table_;
    Handler handler_;
    std::optional<NetPath> last_;
    bool cancelled_ = false;
};

}  // namespace platform

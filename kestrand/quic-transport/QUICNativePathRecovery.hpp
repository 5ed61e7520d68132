#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/Task.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// At most one pending recovery deadline of a connection whose path degraded: armed by a report,
// disarmed by a satisfied path, closed for good at teardown. Its expiry action runs on the deadline
// task, outside the lock.
class QUICNativePathRecovery : public std::enable_shared_from_this<QUICNativePathRecovery> {
public:
    static std::shared_ptr<QUICNativePathRecovery> make(asio::any_io_executor executor);

    // Does nothing when closed or already armed.
    void arm(const olvista::ProtocolClock& clock, olvista::ProtocolClock::Duration after,
             std::function<void()> onExpiry);
    void cancel();
    void close();
    bool isArmed() const;

private:
    explicit QUICNativePathRecovery(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    static asio::awaitable<void> expire(std::weak_ptr<QUICNativePathRecovery> weak,
                                        olvista::ProtocolClock clock, olvista::ProtocolClock::Duration after,
                                        std::uint64_t generation, std::function<void()> onExpiry);

    asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::optional<platform::Task<void>> task_;
    std::uint64_t generation_ = 0;
    bool isClosed_ = false;
};

// A path is present and satisfied.
bool pathIsSatisfied(const std::optional<platform::NetPath>& path);

}  // namespace kestrand

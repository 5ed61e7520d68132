#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kestrand/quic-transport/PulledWindowDatagramAdmission.hpp"
#include "olvista/core/Error.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// Holds bulk senders (transfer, media and bulk stream writes, datagrams) back while the session
// reports pending interactive work, and lets all of them go together when that work is done.
// Thread-safe; never calls out or resumes a waiter while holding its lock.
class QUICOutboundAdmissionGate : public std::enable_shared_from_this<QUICOutboundAdmissionGate> {
public:
    struct Failure : olvista::Error {
        enum class Code { closed, resourceLimitExceeded };
        explicit Failure(Code code)
            : olvista::Error(code == Code::closed ? "the outbound admission gate is closed"
                                                  : "too many senders wait at the outbound admission gate"),
              code(code) {}
        Code code;
    };
    enum class Admission { open, interactiveWork, closed };

    // The channel limit plus one; registered pulled-window senders widen it.
    static constexpr std::size_t baseWaiterLimit = 11;

    static std::shared_ptr<QUICOutboundAdmissionGate> make();

    // Counts one pulled-window sender for as long as the returned object lives. Failure::closed.
    std::unique_ptr<PulledWindowDatagramAdmission> registerPulledWindowSender();
    void setHasInteractiveWork(bool value);
    // Returns when bulk data may go now. `onWait` runs once, outside the lock, after the caller was
    // parked. Failure::closed, Failure::resourceLimitExceeded or the cancellation error.
    asio::awaitable<void> waitForBulkAdmission(std::function<void()> onWait);
    asio::awaitable<void> waitForBulkAdmission();
    void close();

    // One look under the lock: whether bulk data may go now.
    Admission admission() const;
    std::size_t pulledWindowSenderCount() const;
    std::size_t waiterCount() const;

private:
    QUICOutboundAdmissionGate() = default;

    mutable std::mutex mutex_;
    bool hasInteractiveWork_ = false;
    bool isClosed_ = false;
    std::uint64_t nextToken_ = 0;
    std::map<std::uint64_t, std::shared_ptr<platform::Waiter<void>>> waiters_;
    std::set<std::uint64_t> pulledWindowSenders_;
};

}  // namespace kestrand

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

namespace kestrand {

// How many connections one direct listener serves at once. Used on the listener's executor only.
class QUICNativeListenerCapacity {
public:
    static constexpr std::size_t maximumConnectionCount = 4;

    // A fresh reservation while fewer than four are held; none otherwise.
    std::optional<std::uint64_t> reserve() {
        if (connections_.size() >= maximumConnectionCount) {
            return std::nullopt;
        }
        const auto reservation = ++next_;
        connections_.insert(reservation);
        return reservation;
    }
    // An identifier that is not held is ignored.
    void release(std::uint64_t reservation) { connections_.erase(reservation); }
    std::size_t reservedCount() const { return connections_.size(); }

private:
    std::set<std::uint64_t> connections_;
    std::uint64_t next_ = 0;
};

}  // namespace kestrand

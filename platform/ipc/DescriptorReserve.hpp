#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// A few descriptors held back for the process's own needs. When the process runs out, releasing
// them lets it still accept a connection and check its peer (a pidfd and a /proc file), so that a
// flood of connections cannot lock a genuine client out; they are taken back once free again.
// Single-threaded: used on the executor that runs the local services.
class DescriptorReserve {
public:
    static constexpr std::size_t reservedCount = 8;

    // The process's one reserve, filled on first use.
    static DescriptorReserve& shared();

    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;
    ~DescriptorReserve();

    // Gives the held descriptors back to the process; false when none were held.
    bool release();
    // Takes back as many as are free, up to `reservedCount`.
    void replenish();
    std::size_t heldCount() const noexcept { return held_.size(); }

    // True for the errors of a process or system out of descriptors.
    static bool isExhaustion(int error) noexcept;

private:
    DescriptorReserve() { replenish(); }
    std::vector<int> held_;
};

}  // namespace platform

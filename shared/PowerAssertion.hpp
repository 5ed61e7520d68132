#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/power/PowerBackend.hpp"

namespace kestrand {

// Keeps the machine (scope system) or its display (scope display) from idling to sleep while its
// owner's conditions say so. Two means are held together: a power-management assertion and a
// declared activity; either one granted makes the object active. Failures are never reported: the
// next acquire simply tries again. Owned and used on one thread (the owner's).
class PowerAssertion {
public:
    enum class Scope : std::uint8_t { system, display };

    static constexpr std::string_view systemAssertionType = "PreventUserIdleSystemSleep";
    static constexpr std::string_view displayAssertionType = "PreventUserIdleDisplaySleep";
    static constexpr std::uint64_t userInitiatedActivityOptions = 0xFFFFFF;
    static constexpr std::uint64_t idleDisplaySleepDisabledOption = std::uint64_t{1} << 40;

    PowerAssertion(Scope scope, platform::PowerBackend& backend) : scope_(scope), backend_(backend) {}
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;
    // Gives back whatever is still held, whatever `isActive` says.
    ~PowerAssertion();

    // Does nothing while active, so a new reason takes effect only after a release.
    void acquire(std::string_view reason);
    // Does nothing while inactive.
    void release();

    Scope scope() const noexcept { return scope_; }
    bool isActive() const noexcept { return isActive_; }
    bool hasIOAssertion() const noexcept { return hasIOAssertion_; }
    std::uint32_t assertionID() const noexcept { return assertionID_; }
    bool holdsProcessActivity() const noexcept { return processActivity_.has_value(); }

    static std::string_view assertionType(Scope scope) noexcept;
    static std::uint64_t activityOptions(Scope scope) noexcept;

private:
    Scope scope_;
    platform::PowerBackend& backend_;
    std::uint32_t assertionID_ = 0;
    std::optional<platform::PowerBackend::ActivityToken> processActivity_;
    bool hasIOAssertion_ = false;
    bool isActive_ = false;
};

}  // namespace kestrand

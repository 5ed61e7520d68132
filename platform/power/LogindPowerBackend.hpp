#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/power/PowerBackend.hpp"

namespace platform {

// Assertions become idle inhibitors of the login manager ("idle", mode "block"): each is held
// while the file descriptor the manager hands out stays open. "idle" rather than "sleep" for both
// types, so a suspend the user asks for is never blocked. There is no separate activity mechanism
// for the whole machine, so activities are never granted here; keeping a display awake is the
// agent's business on its own display connection.
class LogindPowerBackend final : public PowerBackend {
public:
    static constexpr const char* inhibitorWho = "Brivon";

    LogindPowerBackend() = default;
    LogindPowerBackend(const LogindPowerBackend&) = delete;
    LogindPowerBackend& operator=(const LogindPowerBackend&) = delete;
    ~LogindPowerBackend() override;

    std::optional<std::uint32_t> createAssertion(std::string_view type, std::uint32_t level,
                                                 std::string_view name) override;
    void releaseAssertion(std::uint32_t identifier) override;
    std::optional<ActivityToken> beginActivity(std::uint64_t options, std::string_view reason) override;
    void endActivity(ActivityToken token) override;

private:
    std::mutex mutex_;
    std::map<std::uint32_t, int> inhibitors_;
    std::uint32_t nextIdentifier_ = 1;
};

}  // namespace platform

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The machine's means of staying awake, as the power assertion uses them: a named assertion of a
// type, and a declared activity with option bits. Neither reports why it failed; a failure is an
// absent result.
class PowerBackend {
public:
    using ActivityToken = std::uint64_t;
    static constexpr std::uint32_t assertionOn = 255;

    virtual ~PowerBackend() = default;

    virtual std::optional<std::uint32_t> createAssertion(std::string_view type, std::uint32_t level,
                                                         std::string_view name) = 0;
    virtual void releaseAssertion(std::uint32_t identifier) = 0;
    virtual std::optional<ActivityToken> beginActivity(std::uint64_t options, std::string_view reason) = 0;
    virtual void endActivity(ActivityToken token) = 0;
};

}  // namespace platform

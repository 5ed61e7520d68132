/*
 * Records every assertion and activity call in order, and keeps running counts of what is
 * currently held. Tests choose whether requests are granted.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/power/PowerBackend.hpp"

namespace fakes {

// Records every call; whether assertions and activities are granted is up to the test.
class FakePowerBackend final : public platform::PowerBackend {
public:
    struct Call {
        std::string operation;  // "createAssertion", "releaseAssertion", "beginActivity", "endActivity"
        std::string text;       // type, or reason
        // Holds the level, identifier, options or token, according to the operation.
        std::uint64_t value = 0;
        bool operator==(const Call&) const = default;
    };

    bool grantsAssertions = true;
    bool grantsActivities = true;
    std::vector<Call> calls;
    std::uint32_t nextAssertion = 100;
    ActivityToken nextActivity = 7;

    std::optional<std::uint32_t> createAssertion(std::string_view type, std::uint32_t level,
                                                 std::string_view name) override {
        // The call is recorded even when refused; the assertion name is kept apart in lastName.
        calls.push_back({"createAssertion", std::string(type), level});
        lastName = std::string(name);
        if (!grantsAssertions) {
            return std::nullopt;
        }
        // held and activities count grants minus returns. Releases and ends decrement without
        // checking the identifier, so a doubled release shows up as a negative count.
        ++held;
        // Assertion identifiers start at 100 and activity tokens at 7, each rising by one per
        // grant.
        return nextAssertion++;
    }
    void releaseAssertion(std::uint32_t identifier) override {
        calls.push_back({"releaseAssertion", {}, identifier});
        --held;
    }
    std::optional<ActivityToken> beginActivity(std::uint64_t options, std::string_view reason) override {
        calls.push_back({"beginActivity", std::string(reason), options});
        if (!grantsActivities) {
            return std::nullopt;
        }
        ++activities;
        return nextActivity++;
    }
    void endActivity(ActivityToken token) override {
        calls.push_back({"endActivity", {}, token});
        --activities;
    }

    int held = 0;
    int activities = 0;
    std::string lastName;
};

}  // namespace fakes

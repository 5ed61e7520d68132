#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/keyboard/KeyboardLayout.hpp"

namespace platform {

// A keyboard layout given as a table of (virtual key code, level) to text.
class FakeKeyboardLayout final : public KeyboardLayout {
public:
    using Table = std::map<std::pair<std::uint16_t, KeyLevel>, std::string>;
    explicit FakeKeyboardLayout(Table table) : table_(std::move(table)) {}

    std::optional<std::string> translate(std::uint16_t virtualKeyCode, KeyLevel level) const override {
        const auto found = table_.find({virtualKeyCode, level});
        if (found == table_.end())
            return std::nullopt;
        return found->second;
    }

private:
    Table table_;
};

// A layout source whose layout the test switches.
class FakeKeyboardLayoutSource final : public KeyboardLayoutSource {
public:
    std::shared_ptr<const KeyboardLayout> currentLayout() override { return layout; }
    void setLayoutChangedHandler(std::function<void()> next) override { handler = std::move(next); }

    void switchTo(std::shared_ptr<const KeyboardLayout> next) {
        layout = std::move(next);
        if (handler)
            handler();
    }

    std::shared_ptr<const KeyboardLayout> layout;
    std::function<void()> handler;
};

}  // namespace platform

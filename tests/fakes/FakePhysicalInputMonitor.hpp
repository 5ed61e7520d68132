/*
 * Keeps installed handlers by token and delivers events the test chooses to each of them, in token
 * order. Installing can be refused with refuseInstall.
 */
#pragma once

#include <map>

#include "platform/events/PhysicalInputMonitor.hpp"

namespace platform {

// A global input watch whose events the test delivers by hand.
class FakePhysicalInputMonitor final : public PhysicalInputMonitor {
public:
    bool isAvailable() override { return available; }
    std::optional<Token> install(Handler handler) override {
        if (refuseInstall)
            return std::nullopt;
        // Tokens count up from 1 and are never reused, even after remove.
        const Token token = nextToken++;
        handlers[token] = std::move(handler);
        return token;
    }
    void remove(Token token) override { handlers.erase(token); }

    void deliver(const PhysicalInputEvent& event) {
        // Delivery walks a copy, so a handler may remove itself or install another. One installed
        // during delivery misses the current event.
        const auto snapshot = handlers;
        for (const auto& [token, handler] : snapshot)
            handler(event);
    }

    bool available = true;
    bool refuseInstall = false;
    Token nextToken = 1;
    std::map<Token, Handler> handlers;
};

}  // namespace platform

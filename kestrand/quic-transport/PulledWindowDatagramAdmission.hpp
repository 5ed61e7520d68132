#pragma once

#include <functional>
#include <utility>

namespace kestrand {

// A pulled-window media surface's standing as a datagram sender: it counts while the surface holds
// this object, and destroying it runs `onRelease` once.
class PulledWindowDatagramAdmission final {
public:
    explicit PulledWindowDatagramAdmission(std::function<void()> onRelease)
        : onRelease(std::move(onRelease)) {}
    PulledWindowDatagramAdmission(const PulledWindowDatagramAdmission&) = delete;
    PulledWindowDatagramAdmission& operator=(const PulledWindowDatagramAdmission&) = delete;
    ~PulledWindowDatagramAdmission() {
        if (onRelease) {
            onRelease();
        }
    }

    std::function<void()> onRelease;
};

}  // namespace kestrand

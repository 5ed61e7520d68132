#pragma once

#include <memory>
#include <mutex>

namespace kestrand {

// A flag that is current from creation until its owner (a service generation, a session, a stream
// transport) ends; it is never made current again. Shared across tasks and threads.
class QUICProbeSessionLifetime {
public:
    static std::shared_ptr<QUICProbeSessionLifetime> make() {
        return std::make_shared<QUICProbeSessionLifetime>();
    }

    bool isCurrent() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        current_ = false;
    }

private:
    mutable std::mutex mutex_;
    bool current_ = true;
};

}  // namespace kestrand

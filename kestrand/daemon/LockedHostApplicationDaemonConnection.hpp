#pragma once

#include <cstdint>
#include <memory>

#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "platform/ipc/IpcConnection.hpp"

namespace kestrand {

// What one desktop-application connection offers: each call copies its arguments, runs the
// controller operation on the controller's executor as its own task, and replies once. Every call
// is checked against the user the connection came from.
class LockedHostApplicationDaemonConnection final : public platform::IpcExportedObject {
public:
    LockedHostApplicationDaemonConnection(std::shared_ptr<LockedHostDaemonController> controller,
                                          std::uint32_t userIdentifier)
        : controller_(std::move(controller)), userIdentifier_(userIdentifier) {}

    bool handleCall(const std::string& method, platform::IpcValues arguments, Reply reply) override;
    bool handleOneWay(const std::string&, platform::IpcValues) override { return false; }

private:
    std::shared_ptr<LockedHostDaemonController> controller_;
    std::uint32_t userIdentifier_;
};

}  // namespace kestrand

#pragma once

#include <memory>

#include "kestrand/daemon/IpcAgentLink.hpp"
#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "olvista/core/UUID.hpp"
#include "platform/ipc/IpcConnection.hpp"

namespace kestrand {

// What one agent connection offers. The identifier names the connection to the controller, which
// serves media only from the connection that registered last.
class LockedHostAgentDaemonConnection final : public platform::IpcExportedObject {
public:
    // Text of a capture failure beyond this many characters is dropped.
    static constexpr std::size_t maximumCaptureFailureCharacters = 512;

    LockedHostAgentDaemonConnection(olvista::UUID identifier,
                                    std::shared_ptr<LockedHostDaemonController> controller,
                                    std::shared_ptr<IpcAgentLink> link)
        : identifier_(identifier), controller_(std::move(controller)), link_(std::move(link)) {}

    bool handleCall(const std::string& method, platform::IpcValues arguments, Reply reply) override;
    bool handleOneWay(const std::string& method, platform::IpcValues arguments) override;

    const olvista::UUID& identifier() const noexcept { return identifier_; }

private:
    olvista::UUID identifier_;
    std::shared_ptr<LockedHostDaemonController> controller_;
    std::shared_ptr<IpcAgentLink> link_;
};

}  // namespace kestrand

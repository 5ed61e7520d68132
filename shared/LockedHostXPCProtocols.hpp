#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kestrand {

// The two named services of the host service and the methods each side offers. A method's name on
// the wire is its selector; calls reply with (success, error text) unless said otherwise.
namespace LockedHostXPCServices {

inline constexpr std::string_view applicationServiceName = "com.quendal.Brivon.HostDaemon.Application";
inline constexpr std::string_view agentServiceName = "com.quendal.Brivon.HostDaemon.LoginWindowAgent";

inline constexpr std::size_t maximumProvisionByteCount = 1'048'576;
inline constexpr std::size_t maximumStreamConfigurationByteCount = 65'536;
inline constexpr std::size_t maximumVideoFrameByteCount = 16'777'216;
// Room for the method name and the other arguments around the largest data argument, so that a
// data argument just over its limit still arrives and is refused with a clear reply.
inline constexpr std::size_t messageOverheadAllowance = 65'536;
inline constexpr std::size_t applicationMessageLimit = maximumProvisionByteCount + messageOverheadAllowance;
inline constexpr std::size_t agentMessageLimit = maximumVideoFrameByteCount + messageOverheadAllowance;

// The service manager's runtime directory (its first entry), or /run/brivon.
std::filesystem::path runtimeDirectory();
std::filesystem::path socketPath(std::string_view serviceName);

}  // namespace LockedHostXPCServices

// Called by the desktop application.
namespace LockedHostApplicationDaemonProtocol {
inline constexpr std::string_view provision = "provision:withReply:";
inline constexpr std::string_view clearProvision = "clearProvisionWithReply:";
inline constexpr std::string_view rotateQUICIdentity = "rotateQUICIdentityWithReply:";
inline constexpr std::string_view resetQUICIdentity = "resetQUICIdentityWithReply:";
inline constexpr std::string_view setAquaSessionActive = "setAquaSessionActive:withReply:";
inline constexpr std::string_view status = "statusWithReply:";  // replies (status JSON or none, error text)
}  // namespace LockedHostApplicationDaemonProtocol

// Called by the agent.
namespace LockedHostAgentDaemonProtocol {
inline constexpr std::string_view registerLoginWindowAgent = "registerLoginWindowAgentWithReply:";
inline constexpr std::string_view submitStreamConfiguration = "submitStreamConfiguration:withReply:";
inline constexpr std::string_view submitVideoFrame =
    "submitVideoFrame:presentationTimestamp:isKeyframe:withReply:";
inline constexpr std::string_view reportCaptureFailure = "reportCaptureFailure:";  // one-way
}  // namespace LockedHostAgentDaemonProtocol

// Called by the host service on the agent.
namespace LockedHostSessionAgentProtocol {
inline constexpr std::string_view startCapture = "startCapture:withReply:";
inline constexpr std::string_view stopCapture = "stopCaptureWithReply:";  // replies with nothing
inline constexpr std::string_view handleInput = "handleInput:";           // one-way
inline constexpr std::string_view resetInputState = "resetInputState";    // one-way
inline constexpr std::string_view requestKeyframe = "requestKeyframe";    // one-way
inline constexpr std::string_view physicalInteractionPreventsRelock =
    "physicalInteractionPreventsRelockWithReply:";  // replies (Boolean)
}  // namespace LockedHostSessionAgentProtocol

}  // namespace kestrand

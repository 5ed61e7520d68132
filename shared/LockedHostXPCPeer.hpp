#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrand {

// The program at the other end of a connection between the desktop application, the host service
// and the login-window agent.
enum class LockedHostXPCPeer : std::uint8_t { application, hostDaemon, loginWindowAgent };

// The maker's signing team named in every requirement.
inline constexpr std::string_view signingTeamIdentifier = "QZ5RX2VT8K";

std::string_view bundleIdentifier(LockedHostXPCPeer peer) noexcept;

// The requirement a peer must satisfy: the generic anchor, the peer's bundle identifier and the
// maker's team, joined by " and ". The connection layer turns it into its own peer check.
std::string codeSigningRequirement(LockedHostXPCPeer peer);

}  // namespace kestrand

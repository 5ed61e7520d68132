/*
 * Maps each peer to its bundle identifier and builds the code-signing requirement text from that
 * identifier and the signing team constant.
 */
#include "shared/LockedHostXPCPeer.hpp"

namespace kestrand {

std::string_view bundleIdentifier(LockedHostXPCPeer peer) noexcept {
    switch (peer) {
        case LockedHostXPCPeer::application:
            return "com.quendal.Brivon";
        case LockedHostXPCPeer::hostDaemon:
            return "com.quendal.Brivon.HostDaemon";
        case LockedHostXPCPeer::loginWindowAgent:
            return "com.quendal.Brivon.LoginWindowAgent";
    }
    // Reached only for a value outside the three enumerators; the empty identifier then produces a
    // requirement with identifier "".
    return {};
}

std::string codeSigningRequirement(LockedHostXPCPeer peer) {
    std::string requirement = "anchor apple generic";
    requirement += " and identifier \"";
    requirement += bundleIdentifier(peer);
    requirement += "\" and certificate leaf[subject.OU] = \"";
    requirement += signingTeamIdentifier;
    requirement += "\"";
    return requirement;
}

}  // namespace kestrand

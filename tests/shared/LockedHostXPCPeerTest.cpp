/*
 * Checks the code-signing requirement string built for each XPC peer. Each one joins the anchor
 * clause, the peer's bundle identifier and the team check with exactly two ands, and the strings
 * differ only in the identifier.
 */
#include <gtest/gtest.h>

#include "shared/LockedHostXPCPeer.hpp"

namespace kestrand {
namespace {

// Overlapping matches are counted too, because each search restarts one character past the
// previous hit.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(LockedHostXPCPeerTest, RequirementNamesTheAnchorTheIdentifierAndTheTeam) {
    EXPECT_EQ(codeSigningRequirement(LockedHostXPCPeer::hostDaemon),
              "anchor apple generic and identifier \"com.quendal.Brivon.HostDaemon\" and "
              "certificate leaf[subject.OU] = \"QZ5RX2VT8K\"");
    EXPECT_EQ(codeSigningRequirement(LockedHostXPCPeer::application),
              "anchor apple generic and identifier \"com.quendal.Brivon\" and "
              "certificate leaf[subject.OU] = \"QZ5RX2VT8K\"");
}

TEST(LockedHostXPCPeerTest, RequirementsDifferOnlyInTheIdentifier) {
    for (const auto peer : {LockedHostXPCPeer::application, LockedHostXPCPeer::hostDaemon,
                            LockedHostXPCPeer::loginWindowAgent}) {
        const auto requirement = codeSigningRequirement(peer);
        EXPECT_EQ(occurrences(requirement, " and "), 2u);
        std::string generic = requirement;
        // Putting ID in place of the identifier turns every requirement into the same template.
        // This shows that the rest of the string is shared.
        generic.replace(generic.find(bundleIdentifier(peer)), bundleIdentifier(peer).size(), "ID");
        EXPECT_EQ(
            generic,
            "anchor apple generic and identifier \"ID\" and certificate leaf[subject.OU] = \"QZ5RX2VT8K\"");
    }
}

}  // namespace
}  // namespace kestrand

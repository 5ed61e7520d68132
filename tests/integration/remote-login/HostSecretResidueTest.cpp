// What a paired client's shared secret leaves in the host's program, with the real programs: its
// memory is read after a session and after the client's revocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/remote-login/RemoteLoginFixture.hpp"
#include "tests/support/SecretResidue.hpp"

namespace integration {
namespace {

using testsupport::MaskedText;

// The whole secret and its halves and quarters: a register saved to the stack holds 8 or 16 bytes
// of what it copied, and a wide one is saved in two places.
std::vector<MaskedText> piecesOf(const platform::SecureBytes& secret) {
    std::vector<MaskedText> texts;
    const auto bytes = secret.view();
    for (const std::size_t length : {bytes.size(), bytes.size() / 2, bytes.size() / 4}) {
        for (std::size_t start = 0; start + length <= bytes.size(); start += length) {
            std::string piece(reinterpret_cast<const char*>(bytes.data() + start), length);
            texts.emplace_back(std::to_string(length) + " bytes at " + std::to_string(start),
                               std::move(piece));
        }
    }
    return texts;
}

class HostSecretResidueTest : public RemoteLoginFixture {
protected:
    std::vector<std::string> copiesInTheHost(const std::vector<MaskedText>& texts) {
        return testsupport::findInMemoryOf(std::to_string(rig->hostProcess()), texts);
    }
};

// While a client is paired, the host holds its secret in the provision and in its network service's
// credential cache, storage that is wiped when it goes. A session adds no copy that outlives it
// (no dead stack frame keeps one), and once the client is revoked no copy is left at all.
TEST_F(HostSecretResidueTest, ASessionLeavesNoCopyOfTheSecretAndItsRevocationLeavesNone) {
    const auto texts = piecesOf(rig->credential(0).sharedSecret);
    const auto held = copiesInTheHost(texts);
    ASSERT_FALSE(held.empty()) << "the scan finds not even the provision's copy";

    auto client = connect();
    ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    await(client->close(normalClose()), 15s);
    ASSERT_TRUE(hostIsFree());
    const auto afterSession = copiesInTheHost(texts);
    EXPECT_EQ(afterSession.size(), held.size()) << ::testing::PrintToString(afterSession);
    EXPECT_TRUE(std::none_of(afterSession.begin(), afterSession.end(), [](const std::string& found) {
        return found.ends_with("[stack]");
    })) << ::testing::PrintToString(afterSession);

    whileClientsRun([&] { rig->revoke(0); });
    ASSERT_TRUE(listensAgain());
    EXPECT_EQ(copiesInTheHost(texts), std::vector<std::string>{});
}

}  // namespace
}  // namespace integration

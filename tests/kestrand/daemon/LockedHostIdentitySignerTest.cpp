/*
 * Tests LockedHostIdentitySigner. Its signatures are verified by the external openssl tool against
 * the host key's public key in DER form, across empty, short and long messages. Public key
 * material that does not match the private key is rejected as an invalid provision, and key
 * material that cannot be loaded fails with the crypto invalidKey error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kestrand/daemon/LockedHostIdentitySigner.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"
#include "tests/support/Hex.hpp"

namespace kestrand {
namespace {

// Writes the bytes unchanged, replacing any existing file; write errors are not checked.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The `openssl` command line checks the signatures, so a digest or encoding mistake shared by our
// signer and our verifier cannot hide.
TEST(LockedHostIdentitySignerTest, SignaturesVerifyWithOpenSsl) {
    const auto key = fixtures::hostKey();
    const LockedHostIdentitySigner signer(fixtures::keyMaterial(key));
    // The directory is named after the process ID so concurrent test processes do not share files.
    const auto directory = std::filesystem::temp_directory_path() / ("signer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // SubjectPublicKeyInfo of a P-256 key: this fixed DER prefix, then the 65-byte point.
    auto publicKey = testsupport::fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    const auto point = key.publicKey().x963();
    publicKey.insert(publicKey.end(), point.begin(), point.end());
    writeFile(directory / "public.der", publicKey);
    for (const std::string& message :
         std::vector<std::string>{"", "host identity proof", std::string(5000, 'x')}) {
        const std::vector<std::uint8_t> bytes(message.begin(), message.end());
        const auto signature = signer.sign(bytes);
        // A DER ECDSA P-256 signature is at most 72 bytes: a 2-byte sequence header plus two
        // integers of up to 2+33 bytes each.
        EXPECT_LE(signature.size(), 72u);
        writeFile(directory / "message", bytes);
        writeFile(directory / "signature.der", signature);
        const auto command = "openssl dgst -sha256 -keyform DER -verify " +
                             (directory / "public.der").string() + " -signature " +
                             (directory / "signature.der").string() + " " + (directory / "message").string() +
                             " >/dev/null 2>&1";
        // std::system returns 0 only when openssl exits successfully, and with -verify that
        // happens only when the signature checks out.
        EXPECT_EQ(std::system(command.c_str()), 0) << "message of " << message.size() << " bytes";
    }
    std::filesystem::remove_all(directory);
}

// The public key is taken from a different host key (seed 9). Construction must throw
// invalidProvision with the fixed user-facing text.
TEST(LockedHostIdentitySignerTest, MismatchedPublicKeyIsAnInvalidProvision) {
    auto material = fixtures::keyMaterial(fixtures::hostKey());
    material.publicKey = fixtures::publicKeyBytes(fixtures::hostKey(9));
    try {
        LockedHostIdentitySigner signer(material);
        FAIL() << "signer built from mismatched material";
    } catch (const LockedHostAccessError& error) {
        EXPECT_EQ(error.code, LockedHostAccessError::Code::invalidProvision);
        EXPECT_STREQ(error.what(), "The locked-access configuration is invalid.");
    }
}

// Three broken materials: a software key marked as secure-enclave, a 31-byte scalar where P-256
// uses 32, and an all-zero scalar. Each must fail with CryptoError invalidKey; a signer that does
// get built records a failure and the loop continues.
TEST(LockedHostIdentitySignerTest, UnloadableKeysFailWithTheKeyError) {
    auto softwareAsEnclave = fixtures::keyMaterial(fixtures::hostKey());
    softwareAsEnclave.kind = HostIdentityKeyKind::secureEnclave;
    auto shortScalar = fixtures::keyMaterial(fixtures::hostKey());
    shortScalar.dataRepresentation = platform::SecureBytes(std::vector<std::uint8_t>(31, 7));
    auto zeroScalar = fixtures::keyMaterial(fixtures::hostKey());
    zeroScalar.dataRepresentation = platform::SecureBytes(std::vector<std::uint8_t>(32, 0));
    for (const auto* material : {&softwareAsEnclave, &shortScalar, &zeroScalar}) {
        try {
            LockedHostIdentitySigner signer(*material);
            ADD_FAILURE() << "signer built";
        } catch (const platform::CryptoError& error) {
            EXPECT_EQ(error.code, platform::CryptoError::Code::invalidKey);
        }
    }
}

}  // namespace
}  // namespace kestrand

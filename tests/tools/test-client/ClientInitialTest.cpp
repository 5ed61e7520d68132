#include <gtest/gtest.h>

#include "platform/crypto/Sha256.hpp"
#include "tests/tools/test-client/HexBytes.hpp"
#include "tools/test-client/ClientInitial.hpp"

namespace testclient::testing {
namespace {

ClientInitial sample() {
    ClientInitial initial;
    initial.destination = fromHex("8394c8f03e515708");
    initial.source = fromHex("0102030405060708");
    initial.packetNumber = 2;
    // CRYPTO at offset 0: "hello".
    initial.frames = fromHex("06000568656c6c6f");
    return initial;
}

// The same packet made by an independent implementation (Python's hmac and the cryptography
// package's AES-GCM and AES-ECB), with a two-byte length and packet number as ours: its first bytes
// and its SHA-256. The first two bytes of ciphertext equal those of RFC 9001's A.2 ("d1b1"): same
// keys, same packet number, the same CRYPTO frame type and offset.
TEST(ClientInitialTest, ProtectsAsAnIndependentImplementationDoes) {
    const auto datagram = sample().protect();
    ASSERT_EQ(datagram.size(), ClientInitial::smallestDatagram);
    EXPECT_EQ(toHex(std::span(datagram).first(30)),
              "c900000001088394c8f03e515708080102030405060708004496a6eed1b1");
    EXPECT_EQ(toHex(platform::Sha256::hash(datagram)),
              "5eac7b26e67cc0148e0bb0148a9ad0d58e4400c45702501da63a0626a6c6aa2c");
}

TEST(ClientInitialTest, OpensWhatItProtected) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> token;
        std::uint64_t packetNumber;
        std::size_t frameBytes;
    };
    for (const auto& c :
         {Case{"first", {}, 0, 8}, Case{"after a Retry", fromHex("b6aa55"), 1, 300},
          Case{"longer than a datagram's minimum", std::vector<std::uint8_t>(90, 7), 65'535, 1'500}}) {
        auto initial = sample();
        initial.token = c.token;
        initial.packetNumber = c.packetNumber;
        initial.frames.assign(c.frameBytes, 0x01);  // PING frames
        const auto datagram = initial.protect();
        EXPECT_GE(datagram.size(), ClientInitial::smallestDatagram) << c.name;
        const auto opened = ClientInitial::open(datagram);
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(opened->destination, initial.destination) << c.name;
        EXPECT_EQ(opened->source, initial.source) << c.name;
        EXPECT_EQ(opened->token, initial.token) << c.name;
        EXPECT_EQ(opened->packetNumber, initial.packetNumber) << c.name;
        // Padded with PADDING frames (zeros) after the frames given.
        ASSERT_GE(opened->frames.size(), initial.frames.size()) << c.name;
        EXPECT_TRUE(std::equal(initial.frames.begin(), initial.frames.end(), opened->frames.begin()))
            << c.name;
        EXPECT_TRUE(std::all_of(opened->frames.begin() + static_cast<std::ptrdiff_t>(initial.frames.size()),
                                opened->frames.end(), [](std::uint8_t byte) { return byte == 0; }))
            << c.name;
    }
}

TEST(ClientInitialTest, OpensNothingButAVersion1ClientInitialThatOpens) {
    const auto datagram = sample().protect();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto altered = [&](std::size_t index, std::uint8_t with) {
        auto bytes = datagram;
        bytes[index] ^= with;
        return bytes;
    };
    for (const auto& c :
         {Case{"empty", {}}, Case{"a Handshake packet", altered(0, 0x20)},
          Case{"version 2", altered(4, 0x03)}, Case{"another destination", altered(6, 0x01)},
          Case{"a ciphertext byte", altered(500, 0x01)}, Case{"the tag", altered(1'199, 0x80)},
          Case{"cut short", std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 600)},
          Case{"a destination ID longer than 20", altered(5, 0x20)}}) {
        EXPECT_FALSE(ClientInitial::open(c.bytes)) << c.name;
    }
}

TEST(ClientInitialTest, RefusesWhatItCannotWrite) {
    auto longId = sample();
    longId.destination.assign(21, 1);
    auto longNumber = sample();
    longNumber.packetNumber = 65'536;
    auto longFrames = sample();
    longFrames.frames.assign(16'384, 1);
    for (const auto* initial : {&longId, &longNumber, &longFrames}) {
        EXPECT_THROW(initial->protect(), std::invalid_argument);
    }
}

}  // namespace
}  // namespace testclient::testing

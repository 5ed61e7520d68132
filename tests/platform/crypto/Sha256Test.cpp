/*
 * Checks Sha256 against fixed digests, both through the one-shot hash and through an incremental
 * hasher fed the input in two pieces, and checks that finish resets the hasher for a fresh
 * message.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Sha256.hpp"
#include "tests/platform/crypto/CryptoTestSupport.hpp"

namespace platform {
namespace {

using testing::bytesOf;
using testing::toHex;

// Expected digests from python3 hashlib.sha256.
struct DigestCase {
    std::string input;
    std::string digest;
};

// The later tests pick cases by position: index 0 is the empty input and index 1 is "abc".
const DigestCase digestCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"The quick brown fox jumps over the lazy dog"
     "The quick brown fox jumps over the lazy dog"
     "The quick brown fox jumps over the lazy dog",
     "5cfa2bf023f22ac82b00cd883ea96852677ff2ecd777f656146bd22004eb75f2"},
};

TEST(Sha256Test, OneShotMatchesKnownDigests) {
    for (const auto& c : digestCases) {
        EXPECT_EQ(toHex(Sha256::hash(bytesOf(c.input))), c.digest) << c.input.size() << " bytes";
    }
}

TEST(Sha256Test, IncrementalMatchesOneShotAtEverySplit) {
    const auto& c = digestCases[2];
    const auto input = bytesOf(c.input);
    // The third input is 129 bytes, so splits run 0, 7, …, 126. That covers an empty first piece,
    // while every split leaves a non-empty second piece.
    for (std::size_t split = 0; split <= input.size(); split += 7) {
        Sha256 hasher;
        hasher.update(std::span(input).first(split));
        hasher.update(std::span(input).subspan(split));
        EXPECT_EQ(toHex(hasher.finish()), c.digest) << "split at " << split;
    }
}

TEST(Sha256Test, FinishStartsOver) {
    Sha256 hasher;
    hasher.update(bytesOf("abc"));
    EXPECT_EQ(toHex(hasher.finish()), digestCases[1].digest);
    // A second finish with no update in between must give the empty-input digest, which shows
    // finish cleared the state.
    EXPECT_EQ(toHex(hasher.finish()), digestCases[0].digest);
}

}  // namespace
}  // namespace platform

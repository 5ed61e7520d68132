#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/core/Base64.hpp"

namespace olvista {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Code = Base64Error::Code;

Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16)));
    }
    return bytes;
}

// Made with python3: base64.b64encode(b) and base64.urlsafe_b64encode(b).rstrip(b"=").
struct Vector {
    std::string hex;
    std::string standard;
    std::string url;
};
const std::vector<Vector> vectors{
    {"", "", ""},
    {"66", "Zg==", "Zg"},
    {"666f", "Zm8=", "Zm8"},
    {"666f6f", "Zm9v", "Zm9v"},
    {"666f6f62", "Zm9vYg==", "Zm9vYg"},
    {"666f6f6261", "Zm9vYmE=", "Zm9vYmE"},
    {"666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
    {"fbff", "+/8=", "-_8"},
    {"fbffbf", "+/+/", "-_-_"},
    {"f8f9fafbfcfdfeff", "+Pn6+/z9/v8=", "-Pn6-_z9_v8"},
};

TEST(Base64Test, EncodesAndDecodesKnownVectorsInBothAlphabets) {
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.hex);
        const auto bytes = fromHex(vector.hex);
        EXPECT_EQ(Base64::encode(bytes), vector.standard);
        EXPECT_EQ(Base64::decode(vector.standard), bytes);
        EXPECT_EQ(Base64::encodeURL(bytes), vector.url);
        EXPECT_EQ(Base64::decodeURL(vector.url), bytes);
    }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
    Bytes bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<std::uint8_t>(255 - value));
        EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes);
        EXPECT_EQ(Base64::decodeURL(Base64::encodeURL(bytes)), bytes);
    }
}

struct Refusal {
    std::string text;
    Code code;
};

void expectRefusals(const std::vector<Refusal>& refusals, Bytes (*decode)(std::string_view)) {
    for (const auto& refusal : refusals) {
        SCOPED_TRACE("\"" + refusal.text + "\"");
        try {
            decode(refusal.text);
            ADD_FAILURE() << "decoded";
        } catch (const Base64Error& error) {
            EXPECT_EQ(error.code, refusal.code);
        }
    }
}

TEST(Base64Test, StandardFormIsStrict) {
    expectRefusals(
        {
            {"Zg", Code::invalidPadding},        // padding missing
            {"Zm8", Code::invalidPadding},       // padding missing
            {"Zg=", Code::invalidPadding},       // too little padding
            {"Zm8==", Code::invalidPadding},     // too much padding
            {"Zg===", Code::invalidPadding},     // three "="
            {"====", Code::invalidPadding},      // padding only
            {"Zg==Zg==", Code::invalidPadding},  // padding in the middle
            {"Z=g=", Code::invalidPadding},      // padding inside a group
            {"Z", Code::invalidLength},          // no encoding has one character in a group
            {"Zm9vY", Code::invalidLength},      // nor five
            {"Z===", Code::invalidLength},       // one character in its group, whatever the padding
            {"Zh==", Code::nonZeroSpareBits},    // 'h' leaves bits beyond the byte
            {"Zm9=", Code::nonZeroSpareBits},    // '9' leaves bits beyond two bytes
            {"-_8=", Code::invalidCharacter},    // URL alphabet
            {"Zm9v\n", Code::invalidCharacter},  // line break
            {" Zm9v", Code::invalidCharacter},   // blank
            {"Zm 9v", Code::invalidCharacter},   // blank inside
            {"Zm9v\xC3\xA9", Code::invalidCharacter},
            {std::string("Zm\0v", 4), Code::invalidCharacter},
        },
        Base64::decode);
}

TEST(Base64Test, URLFormIsStrict) {
    expectRefusals(
        {
            {"Zg==", Code::invalidPadding},  // padding is never written
            {"Zm8=", Code::invalidPadding},
            {"+/8", Code::invalidCharacter},  // standard alphabet
            {"Zm9v Yg", Code::invalidCharacter},
            {"Z", Code::invalidLength},
            {"Zm9vY", Code::invalidLength},
            {"Z+9vY", Code::invalidCharacter},  // a bad character is named before the length
            {"Zh", Code::nonZeroSpareBits},
            {"-_9", Code::nonZeroSpareBits},
        },
        Base64::decodeURL);
}

TEST(Base64Test, AThirtyTwoByteValueIsFortyThreeURLCharacters) {
    const Bytes bytes(32, 0xA5);
    const auto text = Base64::encodeURL(bytes);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(Base64::decodeURL(text), bytes);
    // Changing the spare bits of the last character gives a text that is refused, not a second form.
    auto altered = text;
    altered.back() = static_cast<char>(altered.back() + 1);
    EXPECT_THROW(Base64::decodeURL(altered), Base64Error);
}

}  // namespace
}  // namespace olvista

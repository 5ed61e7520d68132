/*
 * Checks that ByteReader reads back, most significant byte first, what ByteWriter writes. It also
 * checks that a read needing more bytes than remain throws without moving the position, through
 * the handler given to the constructor when there is one and as ByteReader::Truncated otherwise.
 */
#include <gtest/gtest.h>

#include <array>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ByteWriter.hpp"

namespace olvista {
namespace {

struct ShortInput : Error {
    ShortInput() : Error("short") {}
};

TEST(ByteReaderTest, ReadsBigEndianValuesWrittenByTheWriter) {
    ByteWriter writer;
    writer.writeU8(0xAB);
    writer.writeU16(0x0102);
    writer.writeU32(0x03040506);
    writer.writeU64(0xFFFFFFFFFFFFFFFFull);
    writer.writeText("hi");
    const auto bytes = std::move(writer).take();
    // Seventeen bytes: 1 + 2 + 4 + 8 for the integers and 2 for "hi", so writeText adds nothing
    // beyond the characters here.
    ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 2);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[2], 0x02);

    ByteReader reader(bytes);
    EXPECT_EQ(reader.readU8(), 0xAB);
    EXPECT_EQ(reader.readU16(), 0x0102);
    EXPECT_EQ(reader.readU32(), 0x03040506u);
    EXPECT_EQ(reader.readU64(), 0xFFFFFFFFFFFFFFFFull);
    const auto text = reader.readBytes(2);
    EXPECT_EQ(text[0], 'h');
    EXPECT_TRUE(reader.atEnd());
}

TEST(ByteReaderTest, ReadPastTheEndThrowsTheCodecErrorAndDoesNotMove) {
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ByteReader reader(bytes, [] { throw ShortInput(); });
    // This leaves one byte at position 2. Every refused read below keeps that position, so the
    // final readU8 still returns 3, and skip(SIZE_MAX) is refused even though adding it to the
    // position would wrap.
    reader.readU16();
    EXPECT_THROW(reader.readU16(), ShortInput);
    EXPECT_EQ(reader.position(), 2u);
    EXPECT_THROW(reader.readBytes(2), ShortInput);
    EXPECT_THROW(reader.skip(SIZE_MAX), ShortInput);
    EXPECT_EQ(reader.readU8(), 3);
    EXPECT_THROW(reader.readU8(), ShortInput);
}

TEST(ByteReaderTest, WithoutAHandlerThrowsTruncated) {
    ByteReader reader(std::span<const std::uint8_t>{});
    EXPECT_THROW(reader.readU64(), ByteReader::Truncated);
    EXPECT_TRUE(reader.readRemaining().empty());
}

}  // namespace
}  // namespace olvista

/*
 * Checks the helpers that turn a transfer operation UUID into a 16-byte control body and back
 * again. The body is the UUID's bytes in the order they appear in its text form. Decoding accepts
 * exactly 16 bytes that are not all zero, and fails otherwise with QUICControlError
 * invalidMessage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICTransferOperationBody.hpp"

namespace olvista {
namespace {

TEST(QUICTransferOperationBodyTest, IsTheOperationsSixteenBytes) {
    const auto operation = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    const auto body = transferOperationIdentifierBody(operation);
    const std::vector<std::uint8_t> expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end()), expected);
    EXPECT_EQ(transferOperationIdentifier(expected), operation);
}

TEST(QUICTransferOperationBodyTest, RefusesWrongLengthsAndTheZeroIdentifier) {
    const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
        {"15 bytes", std::vector<std::uint8_t>(15, 1)},
        {"17 bytes", std::vector<std::uint8_t>(17, 1)},
        {"empty", {}},
        {"zero identifier", std::vector<std::uint8_t>(16, 0)},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        // An exception of any other type escapes this catch, and Google Test reports it as a
        // failure of the test.
        try {
            transferOperationIdentifier(body);
            // Reached only if decoding returned, which no row here allows.
            ADD_FAILURE() << "accepted";
        } catch (const QUICControlError& error) {
            EXPECT_EQ(error, QUICControlError(QUICControlError::Code::invalidMessage));
        }
    }
}

}  // namespace
}  // namespace olvista

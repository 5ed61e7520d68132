/*
 * Provides TransferOutcome and expectTransferOutcome so the transfer record tests can state an
 * expected result as one variant value. That value is std::monostate for success or a code from
 * one of four error types. The helper runs the callable once and records a non-fatal Google Test
 * failure on any difference, so the test loop goes on to the next row.
 */
#pragma once

// Runs a transfer record operation and checks it either succeeds or fails with exactly one case
// of one of the error types the transfer records throw.

#include <gtest/gtest.h>

#include <variant>

#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"

namespace olvista::testing {

using TransferOutcome =
    std::variant<std::monostate, QUICTransferAuthorizationError::Code, ProtocolWireValidationError::Code,
                 ControlMessageValidationError::Code, QUICControlError::Code>;

// Each catch clause pairs one exception type with its variant alternative. If the expected value
// holds a different alternative, mismatch reports the error's message instead of comparing codes.
// Exceptions of any other type are not caught here and propagate to the test.
template <typename Operation>
void expectTransferOutcome(Operation&& operation, const TransferOutcome& expected) {
    auto mismatch = [&](const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
    };
    try {
        operation();
        // Reached only when the operation returned normally.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(expected)) << "succeeded, expected a failure";
    } catch (const QUICTransferAuthorizationError& error) {
        if (auto code = std::get_if<QUICTransferAuthorizationError::Code>(&expected)) {
            EXPECT_EQ(error.code, *code) << error.what();
        } else {
            mismatch(error);
        }
    } catch (const ProtocolWireValidationError& error) {
        if (auto code = std::get_if<ProtocolWireValidationError::Code>(&expected)) {
            EXPECT_EQ(error.code, *code) << error.what();
        } else {
            mismatch(error);
        }
    } catch (const ControlMessageValidationError& error) {
        if (auto code = std::get_if<ControlMessageValidationError::Code>(&expected)) {
            EXPECT_EQ(error.code, *code) << error.what();
        } else {
            mismatch(error);
        }
    } catch (const QUICControlError& error) {
        if (auto code = std::get_if<QUICControlError::Code>(&expected)) {
            EXPECT_EQ(error.code, *code) << error.what();
        } else {
            mismatch(error);
        }
    }
}

}  // namespace olvista::testing

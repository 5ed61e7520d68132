#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace olvista::testing {

// Runs `action` and checks it throws `ErrorType` with exactly `expected` as its code.
template <typename ErrorType>
void expectCode(typename ErrorType::Code expected, const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "no error thrown";
    } catch (const ErrorType& error) {
        EXPECT_EQ(static_cast<int>(error.code), static_cast<int>(expected)) << error.what();
    }
}

}  // namespace olvista::testing

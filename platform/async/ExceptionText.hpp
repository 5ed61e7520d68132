#pragma once

#include <exception>
#include <string>

namespace platform {

// The message of a failure held as an exception_ptr, for status texts and logs.
inline std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace platform

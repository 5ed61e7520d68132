#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/ipc/IpcConnection.hpp"

namespace kestrand {

// The (success, error text) replies of the services: (true, none), or (false, the error's
// description).
inline platform::IpcValues successReply() {
    return {true, std::monostate{}};
}

inline std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

inline platform::IpcValues failureReply(std::exception_ptr error) {
    return {false, describe(error)};
}

template <class T>
const T* argument(const platform::IpcValues& values, std::size_t index) {
    return index < values.size() ? std::get_if<T>(&values[index]) : nullptr;
}

}  // namespace kestrand

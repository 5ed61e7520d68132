#pragma once

#include <optional>

#include "olvista/core/Date.hpp"

namespace kestrand {

// When this program's executable file was last modified; nothing when it cannot be read.
std::optional<olvista::Date> executableModificationDate();

}  // namespace kestrand

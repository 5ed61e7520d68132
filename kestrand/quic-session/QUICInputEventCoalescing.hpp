#pragma once

#include <optional>
#include <vector>

#include "olvista/messages/InputEvent.hpp"

namespace kestrand {

// Two lists of input events merged into one when they are one scroll step each (optionally behind
// the same pointer move) of the same gesture, place and direction, within the scroll magnitude.
std::optional<std::vector<olvista::InputEvent>> coalescedInputEvents(
    const std::vector<olvista::InputEvent>& previous, const std::vector<olvista::InputEvent>& next);

}  // namespace kestrand

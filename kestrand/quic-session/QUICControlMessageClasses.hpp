#pragma once

#include <vector>

#include "olvista/messages/InputEvent.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"

namespace kestrand {

// The classes the interactive send queue sorts control messages into. A replaceable message (a
// pointer move, a keep-warm) may be replaced by a newer one of its kind while it waits; input has a
// share of the send budget of its own; bulky messages do not count as interactive work.
bool isReplaceableControlMessage(const olvista::QUICControlMessage& message);
bool isInputControlMessage(const olvista::QUICControlMessage& message);
bool isBulkyControlMessage(const olvista::QUICControlMessage& message);
// A close or a close acknowledgment: these still go out once the client's credential was revoked or
// its path refused, so that the client learns why its session ended. Only the session's lifetime and
// authority are checked for them.
bool isClosingControlMessage(const olvista::QUICControlMessage& message);
bool isClosingControl(const std::vector<olvista::QUICControlMessage>& messages);

// The input event the message carries, or null.
const olvista::InputEvent* controlInputEvent(const olvista::QUICControlMessage& message);
bool isMouseMoveControlMessage(const olvista::QUICControlMessage& message);
bool isKeepWarmControlMessage(const olvista::QUICControlMessage& message);

}  // namespace kestrand

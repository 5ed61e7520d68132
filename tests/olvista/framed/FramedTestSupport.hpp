/*
 * Small gtest helpers for the frame codec tests. There is a matcher that insists on an exact
 * `CodecError` and a one-line wrapper that frames a payload into a record. There are also builders
 * for three fixed control messages that tests compare against decoded output.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/framed/FrameCodec.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/messages/WireMessage.hpp"

namespace olvista::framedtest {

using Bytes = std::vector<std::uint8_t>;
using CodecError = FrameCodec::CodecError;

// Runs `action` and asserts that it throws exactly `expected`, values included.
template <typename Action>
void expectCodecError(const CodecError& expected, Action&& action, const std::string& note = {}) {
    try {
        action();
        ADD_FAILURE() << "expected " << expected.what() << ", got no error " << note;
    } catch (const CodecError& error) {
        // Equality covers the whole error, not just the code, so a matching code with a different
        // length, actual or declared value still fails; those fields are printed to show which
        // differed.
        EXPECT_EQ(error, expected) << "got " << error.what() << " (length " << error.length << ", actual "
                                   << error.actual << ", declared " << error.declared << ") " << note;
    }
}

inline CodecError codecError(CodecError::Code code) {
    // Builds an error carrying only its code, for cases whose other fields keep their defaults.
    return CodecError(code);
}

inline Bytes record(const Bytes& payload) {
    return FrameCodec::frameRecord(payload);
}

inline ControlMessage ping(std::uint64_t identifier) {
    return ControlMessage::make<ControlMessageKind::ping>(control_message::Ping{identifier});
}

inline ControlMessage mouseMove(double x, double y) {
    return ControlMessage::make<ControlMessageKind::inputEvent>(
        InputEvent(InputEvent::MouseMove{.x = x, .y = y, .modifiers = {}}));
}

inline ControlMessage closeMessage() {
    // All fields are fixed, so two calls compare equal; tests rely on that when checking decoded
    // output against a freshly built message.
    return ControlMessage::make<ControlMessageKind::close>(control_message::Close{
        .identifier = 1,
        .intent = CloseIntent::endSession,
        .termination =
            Termination{TerminationCode::normal, RetryDisposition::doNotRetry, std::nullopt, std::nullopt}});
}

}  // namespace olvista::framedtest

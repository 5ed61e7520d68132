/*
 * Checks how platform network errors are classified and how exceptions of several error types
 * collapse into session-level error codes. Each test is table-driven: a case pairs an input with
 * the result it should give, and SCOPED_TRACE labels the failing row. The platform tests run one
 * NetError through several classifiers at once. A path-based check reads local-network denial only
 * from a path's unsatisfied reason. The session tests map every native code and a set of foreign
 * exception types, then show that a session error carrying a payload passes through unchanged and
 * compares by that payload.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace kestrand {
namespace {

using platform::NetError;
using Native = QUICNativeTransportError::Code;
using Session = QUICInteractiveConnectionError::Code;

// Each case feeds one NetError to three classifiers: platformErrorMeaning, which gives a std::errc
// or nullopt; the code from nativeErrorFromNetwork; and isPermissionDenied. In the table only
// posix errors get a meaning, EPERM and EACCES both give permissionDenied, and a meaning with no
// dedicated code, such as message_size, falls back to connectionFailed.
TEST(QUICNativeTransportErrorTest, PlatformErrorsAreComparedByMeaning) {
    struct Case {
        NetError error;
        std::optional<std::errc> meaning;
        Native mapped;
        bool permissionDenied;
    };
    // The ENETDOWN row shows that a posix number with no listed meaning also gives nullopt and
    // connectionFailed.
    const std::vector<Case> cases{
        {NetError(NetError::Domain::posix, ECANCELED), std::errc::operation_canceled, Native::cancelled,
         false},
        {NetError(NetError::Domain::posix, ECONNREFUSED), std::errc::connection_refused,
         Native::connectionRefused, false},
        {NetError(NetError::Domain::posix, EPERM), std::errc::operation_not_permitted,
         Native::permissionDenied, true},
        {NetError(NetError::Domain::posix, EACCES), std::errc::permission_denied, Native::permissionDenied,
         true},
        {NetError(NetError::Domain::posix, EMSGSIZE), std::errc::message_size, Native::connectionFailed,
         false},
        {NetError(NetError::Domain::posix, EPROTO), std::errc::protocol_error, Native::connectionFailed,
         false},
        {NetError(NetError::Domain::posix, EALREADY), std::errc::connection_already_in_progress,
         Native::connectionFailed, false},
        {NetError(NetError::Domain::posix, ENETDOWN), std::nullopt, Native::connectionFailed, false},
        // The same numbers in another domain mean nothing of the kind.
        {NetError(NetError::Domain::tls, ECANCELED), std::nullopt, Native::connectionFailed, false},
        {NetError(NetError::Domain::quic, EPERM), std::nullopt, Native::connectionFailed, false},
    };
    for (const auto& c : cases) {
        // Puts the error's own text on any failed expectation, so the failing row can be
        // identified.
        SCOPED_TRACE(c.error.what());
        EXPECT_EQ(platformErrorMeaning(c.error), c.meaning);
        EXPECT_EQ(nativeErrorFromNetwork(c.error).code, c.mapped);
        EXPECT_EQ(isPermissionDenied(c.error), c.permissionDenied);
    }
    // Round trip: an error built by platformError from an errc is recognised by isPlatformError
    // with that same errc.
    EXPECT_TRUE(isPlatformError(platformError(std::errc::message_size), std::errc::message_size));
}

// Only a path whose unsatisfiedReason is localNetworkDenied counts; a default-constructed path and
// no path at all both read as not denied.
TEST(QUICNativeTransportErrorTest, LocalNetworkDenialNeedsAPathWithThatReason) {
    platform::NetPath denied;
    denied.unsatisfiedReason = platform::NetPath::UnsatisfiedReason::localNetworkDenied;
    platform::NetPath unavailable;
    EXPECT_TRUE(isLocalNetworkDenied(denied));
    EXPECT_FALSE(isLocalNetworkDenied(unavailable));
    EXPECT_FALSE(isLocalNetworkDenied(std::nullopt));
}

// Several native codes (notReady, duplicateConsumer, datagramUnavailable) collapse into
// invalidConfiguration, and invalidProtocol becomes protocolViolation. Other errors are mapped by
// their type: a cancellation or a stale handshake generation becomes cancelled, platform errors
// follow their errc, stream errors become closed or resourceLimitExceeded, and an unrecognised
// type such as std::runtime_error becomes protocolViolation.
TEST(QUICInteractiveConnectionErrorTest, MapsEveryErrorByItsType) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        Session expected;
    };
    // Wraps a native code in an exception_ptr, the form that from takes, so every row has the same
    // shape.
    auto native = [](Native code) { return std::make_exception_ptr(QUICNativeTransportError(code)); };
    const std::vector<Case> cases{
        {"native invalidConfiguration", native(Native::invalidConfiguration), Session::invalidConfiguration},
        {"native notReady", native(Native::notReady), Session::invalidConfiguration},
        {"native duplicateConsumer", native(Native::duplicateConsumer), Session::invalidConfiguration},
        {"native datagramUnavailable", native(Native::datagramUnavailable), Session::invalidConfiguration},
        {"native notAuthenticated", native(Native::notAuthenticated), Session::notAuthenticated},
        {"native invalidProtocol", native(Native::invalidProtocol), Session::protocolViolation},
        {"native connectionFailed", native(Native::connectionFailed), Session::connectionFailed},
        {"native connectionRefused", native(Native::connectionRefused), Session::connectionRefused},
        {"native authenticationFailed", native(Native::authenticationFailed), Session::authenticationFailed},
        {"native permissionDenied", native(Native::permissionDenied), Session::permissionDenied},
        {"native pathUnavailable", native(Native::pathUnavailable), Session::pathUnavailable},
        {"native resourceLimitExceeded", native(Native::resourceLimitExceeded),
         Session::resourceLimitExceeded},
        {"native deadlineExceeded", native(Native::deadlineExceeded), Session::deadlineExceeded},
        {"native cancelled", native(Native::cancelled), Session::cancelled},
        {"native closed", native(Native::closed), Session::closed},
        {"cancellation", std::make_exception_ptr(olvista::cancellationError()), Session::cancelled},
        {"platform cancelled", std::make_exception_ptr(platformError(std::errc::operation_canceled)),
         Session::cancelled},
        {"platform refused", std::make_exception_ptr(platformError(std::errc::connection_refused)),
         Session::connectionRefused},
        {"platform denied", std::make_exception_ptr(platformError(std::errc::permission_denied)),
         Session::permissionDenied},
        {"platform other", std::make_exception_ptr(platformError(std::errc::io_error)),
         Session::connectionFailed},
        {"handshake stale",
         std::make_exception_ptr(
             olvista::QUICHandshakeStateError(olvista::QUICHandshakeStateError::Code::staleGeneration)),
         Session::cancelled},
        {"stream closed",
         std::make_exception_ptr(
             olvista::QUICReliableStreamError(olvista::QUICReliableStreamError::Code::sessionClosed)),
         Session::closed},
        {"stream history",
         std::make_exception_ptr(olvista::QUICReliableStreamError(
             olvista::QUICReliableStreamError::Code::channelHistoryExhausted)),
         Session::resourceLimitExceeded},
        {"unknown type", std::make_exception_ptr(std::runtime_error("x")), Session::protocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QUICInteractiveConnectionError::from(c.error).code, c.expected);
    }
}

// A session error thrown and passed back through from comes out equal to itself, payload included.
// Errors of one kind differ when their payloads differ, whether that is the status number or the
// termination's code and text.
TEST(QUICInteractiveConnectionErrorTest, PassesItselfThroughAndComparesPayloads) {
    const auto credential = QUICInteractiveConnectionError::credentialUnavailableStatus(-25300);
    EXPECT_EQ(QUICInteractiveConnectionError::from(std::make_exception_ptr(credential)), credential);
    EXPECT_NE(credential, QUICInteractiveConnectionError::credentialUnavailableStatus(-1));
    const auto refusedA = QUICInteractiveConnectionError::refusedWith(
        olvista::Termination{olvista::TerminationCode::hostBusy, {}, std::nullopt, "busy"});
    const auto refusedB = QUICInteractiveConnectionError::refusedWith(
        olvista::Termination{olvista::TerminationCode::suspended, {}, std::nullopt, "stopped"});
    EXPECT_EQ(QUICInteractiveConnectionError::from(std::make_exception_ptr(refusedA)), refusedA);
    EXPECT_NE(refusedA, refusedB);
    // Two errors with a code and no payload compare equal.
    EXPECT_EQ(QUICInteractiveConnectionError(Session::closed),
              QUICInteractiveConnectionError(Session::closed));
}

}  // namespace
}  // namespace kestrand

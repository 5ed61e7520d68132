/*
 * Checks that QUICInteractiveConnectionError::from maps each QUICApplicationTransportError code,
 * raised inside an exception_ptr, to the connection-level code paired with it in the table.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"

namespace kestrand {
namespace {

TEST(QUICInteractiveConnectionErrorTest, MapsTheApplicationLayersErrors) {
    using App = QUICApplicationTransportError::Code;
    using Code = QUICInteractiveConnectionError::Code;
    // Several codes fold together: concurrentReceive counts as invalidConfiguration,
    // staleGeneration as cancelled, and unsupportedMessage and invalidDirection both as
    // protocolViolation.
    const std::vector<std::pair<App, Code>> cases{
        {App::invalidConfiguration, Code::invalidConfiguration},
        {App::concurrentReceive, Code::invalidConfiguration},
        {App::staleGeneration, Code::cancelled},
        {App::unsupportedMessage, Code::protocolViolation},
        {App::invalidDirection, Code::protocolViolation},
    };
    for (const auto& [raised, expected] : cases) {
        SCOPED_TRACE(QUICApplicationTransportError::name(raised));
        const auto error = std::make_exception_ptr(QUICApplicationTransportError(raised));
        EXPECT_EQ(QUICInteractiveConnectionError::from(error).code, expected);
    }
}

}  // namespace
}  // namespace kestrand

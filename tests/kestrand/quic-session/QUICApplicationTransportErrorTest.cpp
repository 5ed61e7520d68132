#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"

namespace kestrand {
namespace {

using Code = QUICApplicationTransportError::Code;

// Callers catch the protocol library's root error and tell the cases apart by code; each case keeps
// its own name for diagnostics.
TEST(QUICApplicationTransportError, EachCaseIsCaughtAsTheLibraryErrorWithItsOwnName) {
    std::set<std::string> names;
    for (const auto code : {Code::invalidConfiguration, Code::staleGeneration, Code::unsupportedMessage,
                            Code::concurrentReceive, Code::invalidDirection}) {
        try {
            throw QUICApplicationTransportError(code);
        } catch (const olvista::Error& error) {
            const auto* transportError = dynamic_cast<const QUICApplicationTransportError*>(&error);
            ASSERT_NE(transportError, nullptr);
            EXPECT_EQ(transportError->code, code);
            EXPECT_EQ(*transportError, QUICApplicationTransportError(code));
            names.insert(error.what());
        }
    }
    EXPECT_EQ(names.size(), 5u);
    EXPECT_NE(QUICApplicationTransportError(Code::staleGeneration),
              QUICApplicationTransportError(Code::invalidDirection));
}

}  // namespace
}  // namespace kestrand

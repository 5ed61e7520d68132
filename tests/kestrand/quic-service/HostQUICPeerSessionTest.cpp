// The host's offer to a session: both datagram features always, once each, in canonical order.

#include <gtest/gtest.h>

#include "kestrand/quic-service/HostQUICPeerSession.hpp"
#include "kestrand/quic-service/LockedHostQUICService.hpp"
#include "olvista/core/ProtocolFeature.hpp"

namespace kestrand {
namespace {

using Features = std::vector<std::string>;

TEST(HostQUICPeerSessionTest, theHostAlwaysOffersBothDatagramFeaturesOnce) {
    struct Case {
        const char* name;
        Features supported;
        Features offered;
    };
    const std::vector<Case> cases{
        {"neither listed",
         {"quic-priority-control"},
         {"quic-audio-datagrams", "quic-priority-control", "quic-video-datagrams"}},
        {"both listed",
         {"quic-audio-datagrams", "quic-video-datagrams"},
         {"quic-audio-datagrams", "quic-video-datagrams"}},
        {"one listed twice",
         {"quic-video-datagrams", "quic-video-datagrams"},
         {"quic-audio-datagrams", "quic-video-datagrams"}},
        {"nothing", {}, {"quic-audio-datagrams", "quic-video-datagrams"}},
    };
    for (const auto& c : cases) {
        const auto offered = HostQUICPeerSession::offeredFeatures(c.supported);
        EXPECT_EQ(offered, c.offered) << c.name;
        EXPECT_NO_THROW(olvista::ProtocolFeature::validateOffer(offered)) << c.name;
    }
}

TEST(HostQUICPeerSessionTest, theServiceOffersPriorityControlWithWhatItNeeds) {
    const auto features = LockedHostQUICService::defaultSupportedFeatures();
    EXPECT_NO_THROW(olvista::ProtocolFeature::validateOffer(features));
    EXPECT_NO_THROW(olvista::ProtocolFeature::validateDependencies(features));
    EXPECT_NE(std::find(features.begin(), features.end(), "quic-priority-control"), features.end());
}

TEST(HostQUICPeerSessionTest, hostNoncesAreFresh) {
    const auto first = HostQUICPeerSession::makeHostNonce();
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, HostQUICPeerSession::makeHostNonce());
}

}  // namespace
}  // namespace kestrand

/*
 * Checks the JSON form of the daemon status and of a locked capture request. Optional status
 * members that hold no value are left out rather than written as null. Null in incoming JSON still
 * decodes as absent. The capture request, by contrast, rejects a missing member or an unknown
 * codec string with DecodingError.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "olvista/core/DecodingError.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "shared/LockedHostDaemonStatus.hpp"

namespace kestrand {
namespace {

TEST(LockedHostDaemonStatusTest, AbsentOptionalsAreLeftOut) {
    LockedHostDaemonStatus status;
    status.stoppedByPeerToPeerViolation = false;
    // Only activeConnection is set among the optionals. Its disconnectedAt is nullopt, so the
    // encoded text must lack that key as well.
    status.activeConnection =
        LockedHostAccessRecord{"bc1_x", "Phone", olvista::Date{10.5}, std::nullopt, false};
    const auto text = olvista::encodeJson(status);
    EXPECT_EQ(text.find("lastConnection"), std::string::npos);
    EXPECT_EQ(text.find("disconnectedAt"), std::string::npos);
    EXPECT_EQ(text.find("lastError"), std::string::npos);
    // The absence of any literal null confirms that missing values are expressed only by omission.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // A false Boolean is still written, so only the optionals are dropped.
    EXPECT_NE(text.find("\"stoppedByPeerToPeerViolation\":false"), std::string::npos);
    EXPECT_EQ(olvista::decodeJson<LockedHostDaemonStatus>(text), status);
}

TEST(LockedHostDaemonStatusTest, FullStatusRoundTripsAndNullReadsAsAbsent) {
    LockedHostDaemonStatus status{
        true,
        false,
        true,
        true,
        true,
        LockedHostAccessRecord{"bc1_a", "A", olvista::Date{1}, std::nullopt, true},
        LockedHostAccessRecord{"bc1_b", "B", olvista::Date{2}, olvista::Date{3.25}, false},
        "Lock-screen capture failed: x",
        olvista::Date{700'000'000.125},
        true};
    EXPECT_EQ(olvista::decodeJson<LockedHostDaemonStatus>(olvista::encodeJson(status)), status);

    // Hand-written input with explicit nulls that also omits stoppedByPeerToPeerViolation and
    // lastConnection, yet still decodes.
    const auto decoded = olvista::decodeJson<LockedHostDaemonStatus>(
        R"({"isProvisioned":false,"isAquaSessionActive":true,"isLoginWindowAgentConnected":false,)"
        R"("isListening":false,"hasAuthenticatedClient":false,"lastError":null,"activeConnection":null})");
    EXPECT_FALSE(decoded.lastError.has_value());
    EXPECT_FALSE(decoded.activeConnection.has_value());
}

TEST(LockedHostDaemonStatusTest, CaptureRequestNeedsEveryMember) {
    const LockedCaptureRequest request{olvista::control_message::VideoCodec::hevc,
                                       QualityPreset::maximum,
                                       BitratePreset::mbps80,
                                       FrameRatePreset::fps60,
                                       VideoPerformancePreset::responsive,
                                       true};
    const auto text = olvista::encodeJson(request);
    EXPECT_EQ(olvista::decodeJson<LockedCaptureRequest>(text), request);
    auto json = nlohmann::json::parse(text);
    json.erase("reducesMinorUpdates");
    // Removing reducesMinorUpdates makes decoding fail, so every member of the request is
    // required.
    EXPECT_THROW((void)olvista::decodeJson<LockedCaptureRequest>(json.dump()), olvista::DecodingError);
    json = nlohmann::json::parse(text);
    // A codec string outside the known cases is rejected rather than defaulted.
    json["codec"] = "av1";
    EXPECT_THROW((void)olvista::decodeJson<LockedCaptureRequest>(json.dump()), olvista::DecodingError);
}

}  // namespace
}  // namespace kestrand

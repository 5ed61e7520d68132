/*
 * Checks that each feature-family message kind a client may send can be decoded from its JSON, is
 * allowed from client to host and passes its wire check. It also checks that the host can answer
 * that kind with an operationRejected message whose operation is the kind's raw name. The
 * clientRequests table drives the first test. The second test rebuilds the expected set of kinds
 * from the kind enumeration and allowedDirections, then compares it with the table. A new
 * client-sent kind placed after requestClientAppSwitcher therefore fails that test until a row is
 * added here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessage.hpp"

namespace olvista {
namespace {

using Kind = ControlMessageKind;

// One table row: the kind the decoder must produce, and the JSON text to decode. The view points
// at a string literal with static storage, so it stays valid for the whole test run.
struct ClientRequest {
    Kind kind;
    std::string_view json;
};

// Every feature-family kind a client may send, as a client would write it. The host refuses these
// features at the login window, but it must still read each one, check it and name it in its
// refusal.
const ClientRequest clientRequests[] = {
    {Kind::requestClientAppSwitcher,
     R"({"type":"requestClientAppSwitcher","data":{"requestIdentifier":"s1","maximumThumbnailDimension":256,"purpose":"screenshotTargets"}})"},
    {Kind::cancelClientAppSwitcher,
     R"({"type":"cancelClientAppSwitcher","data":{"requestIdentifier":"s1"}})"},
    {Kind::clientAppSwitcherAction,
     R"({"type":"clientAppSwitcherAction","data":{"requestIdentifier":"a1","windowIdentifier":4,"kind":"toggleFullScreen"}})"},
    {Kind::requestHostAppSwitcherTransition,
     R"({"type":"requestHostAppSwitcherTransition","data":{"requestIdentifier":"t1","coverage":{"x":0,"y":0,"width":1,"height":1},"referencePixelWidth":1920,"referencePixelHeight":1080}})"},
    {Kind::cancelHostAppSwitcherTransition,
     R"({"type":"cancelHostAppSwitcherTransition","data":{"requestIdentifier":"t1"}})"},
    {Kind::clipboardRequest,
     R"({"type":"clipboardRequest","data":{"requestIdentifier":"c1","direction":"toHost"}})"},
    {Kind::cancelClipboardRequest, R"({"type":"cancelClipboardRequest","data":{"requestIdentifier":"c1"}})"},
    {Kind::clipboardTransfer,
     R"({"type":"clipboardTransfer","data":{"transferIdentifier":"c1","contentType":"plainText","totalByteCount":2,"chunkIndex":0,"chunkCount":1,"data":"aGk="}})"},
    {Kind::resizeFocusedWindow,
     R"({"type":"resizeFocusedWindow","data":{"phase":"began","corner":"topRight","displayIdentifier":"d1","x":0.5,"y":0.5}})"},
    {Kind::moveFocusedWindow,
     R"({"type":"moveFocusedWindow","data":{"phase":"cancelled","gestureIdentifier":"0e984725-c51c-4bf4-9960-e1c80e27aba0","processIdentifier":88,"displayIdentifier":"d1","x":2,"y":-1}})"},
    {Kind::dragSession,
     R"({"type":"dragSession","data":{"sessionIdentifier":"g1","phase":"began","items":[{"index":0,"kind":"text","name":"note","typeIdentifier":"public.utf8-plain-text","byteCount":12}]}})"},
    {Kind::dragTransferRequest,
     R"({"type":"dragTransferRequest","data":{"sessionIdentifier":"g1","itemIndex":0,"cancels":false,"startChunkIndex":3}})"},
    {Kind::dragTransfer,
     R"({"type":"dragTransfer","data":{"sessionIdentifier":"g1","itemIndex":0,"totalByteCount":0,"chunkIndex":0,"chunkCount":1,"data":""}})"},
    {Kind::dragSourceRequest,
     R"({"type":"dragSourceRequest","data":{"requestIdentifier":"r1","phase":"release","sourceSessionIdentifier":"h1"}})"},
    {Kind::pulledWindowRequest,
     R"({"type":"pulledWindowRequest","data":{"requestIdentifier":"p1","generation":1,"action":{"setMode":{"mode":"windows"}}}})"},
    {Kind::pulledWindowInput,
     R"({"type":"pulledWindowInput","data":{"requestIdentifier":"p2","generation":1,"windowIdentifier":7,"event":{"type":"key","data":{"keyCode":36,"pressed":true,"modifiers":8}}}})"},
    {Kind::screenshotCaptureRequest,
     R"({"type":"screenshotCaptureRequest","data":{"requestIdentifier":"x1","target":{"display":{}},"format":"png","showsCursor":false}})"},
    {Kind::cancelScreenshotCapture,
     R"({"type":"cancelScreenshotCapture","data":{"requestIdentifier":"x1"}})"},
    {Kind::setSharedClipboard, R"({"type":"setSharedClipboard","data":true})"},
    {Kind::sharedClipboardOffer,
     R"({"type":"sharedClipboardOffer","data":{"offerIdentifier":"o1","items":[{"types":["public.png"]}]}})"},
    {Kind::sharedClipboardFetch,
     R"({"type":"sharedClipboardFetch","data":{"requestIdentifier":"f1","offerIdentifier":"o1","itemIndex":0,"typeIdentifier":"public.png"}})"},
    {Kind::cancelSharedClipboardFetch,
     R"({"type":"cancelSharedClipboardFetch","data":{"requestIdentifier":"f1"}})"},
    {Kind::sharedClipboardTransfer,
     R"({"type":"sharedClipboardTransfer","data":{"requestIdentifier":"f1","totalByteCount":1,"chunkIndex":0,"chunkCount":1,"data":"AA=="}})"},
    {Kind::sharedClipboardFetchResult,
     R"({"type":"sharedClipboardFetchResult","data":{"requestIdentifier":"f1","status":"unavailable"}})"},
    {Kind::clearSharedClipboard, R"({"type":"clearSharedClipboard"})"},
};

// Each row goes through two stages. The client message is decoded and checked; then a rejection
// naming its kind is built, checked in the host-to-client direction and round-tripped through
// JSON.
TEST(FeatureFamilyRejection, EveryClientFamilyKindIsReadCheckedAndRefusedByName) {
    std::set<Kind> covered;
    for (const auto& [kind, json] : clientRequests) {
        // Adds the row's JSON to any failure message, so a failing expectation shows which row
        // caused it.
        SCOPED_TRACE(json);
        const auto message = decodeJson<ControlMessage>(json);
        EXPECT_EQ(message.kind(), kind);
        EXPECT_TRUE(message.isAllowed(FrameCodec::RecordDirection::clientToHost));
        EXPECT_NO_THROW(message.validateForWire(false));

        // The rejection carries no request identifier, even for rows that have one, so the answer
        // is checked in its minimal form. Only the operation name ties it to the refused kind.
        const ControlMessage::OperationRejected rejection{.requestIdentifier = std::nullopt,
                                                          .operation = std::string(rawValue(kind)),
                                                          .diagnostic = "not available"};
        // The kind's raw name must itself be a valid operation identifier; if it were not, the
        // host could not name that kind in a refusal.
        EXPECT_NO_THROW(ProtocolWireValidation::validateOperationIdentifier(rejection.operation));
        const auto answer = ControlMessage::make<Kind::operationRejected>(rejection);
        EXPECT_NO_THROW(answer.validateForWire(false));
        EXPECT_TRUE(answer.isAllowed(FrameCodec::RecordDirection::hostToClient));
        // Encoding and then decoding the answer must give back an equal message, so nothing in the
        // rejection is lost on the wire.
        EXPECT_EQ(decodeJson<ControlMessage>(encodeJson(answer)), answer);
        covered.insert(kind);
    }
    // The covered set collapses duplicates. If one kind appeared in two rows, the set would be
    // smaller than the table and this check would fail.
    EXPECT_EQ(covered.size(), std::size(clientRequests));
}

// The table holds every kind a client may send that belongs to a feature family: the kinds from
// "requestClientAppSwitcher" on, apart from those of the main road and the probes.
TEST(FeatureFamilyRejection, TableListsEveryClientFamilyKind) {
    // These kinds are excluded from the expected set even when a client may send them and they lie
    // in the scanned range.
    const std::set<Kind> mainRoad{Kind::setSystemAudioRouting, Kind::quicProbeRequest, Kind::setHDRVideo};
    std::set<Kind> expected;
    // Walks every kind position from requestClientAppSwitcher to the end of the enumeration.
    // Casting the index back to Kind assumes the enumeration's underlying values equal the
    // positions returned by indexOf.
    for (std::size_t index = indexOf(Kind::requestClientAppSwitcher); index < controlMessageKindCount;
         ++index) {
        const auto kind = static_cast<Kind>(index);
        const auto directions = allowedDirections(kind);
        // A kind may allow more than one direction; it counts as client-sent if clientToHost
        // appears anywhere in its list.
        const bool fromClient = std::find(directions.begin(), directions.end(),
                                          FrameCodec::RecordDirection::clientToHost) != directions.end();
        if (fromClient && !mainRoad.contains(kind)) {
            expected.insert(kind);
        }
    }
    std::set<Kind> listed;
    for (const auto& request : clientRequests) {
        listed.insert(request.kind);
    }
    // Set equality catches rows in both directions: a missing client kind, and an extra row such
    // as a host-only or main-road kind.
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace olvista

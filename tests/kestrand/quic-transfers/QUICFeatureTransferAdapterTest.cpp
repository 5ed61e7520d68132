/*
 * Tests QUICFeatureTransferAdapter, which sits between the feature control messages of clipboard,
 * screenshot, shared clipboard and drag and a QUICTransferConnection: it sends or refuses each
 * outgoing kind, registers transfer operations keyed by intent, checks chunks against an
 * operation's progress, and keeps drag manifests, source requests, leases and waiters in bounded
 * tables. AdapterPair puts one adapter on each end of the BackToBackTransfers connections; control
 * that an adapter's send hands to its transport is delivered straight to the other adapter's
 * receive, and transfer control reaching a connection is routed through its adapter via deliver.
 * QUICFeatureTransferAdapterTesting reads and changes the adapter's private tables, so tests can
 * set up held sessions and check that every table empties. The last tests check how
 * QUICFeatureMessage::read classifies each message kind.
 */
#include <gtest/gtest.h>

#include <deque>
#include <unordered_set>

#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transfers/QUICFeatureTransferAdapter.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "tests/kestrand/quic-transfers/BackToBackTransfers.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

namespace kestrand {

// Exposes the adapter's internal tables to these tests; every member works directly on the
// adapter's own containers with no checks of its own.
struct QUICFeatureTransferAdapterTesting {
    static void setOnControl(QUICFeatureTransferAdapter& adapter,
                             QUICFeatureTransferAdapter::ControlHandler handler) {
        // Replaces the handler that receives messages the adapter hands on outside a receive call,
        // such as a result held until its data arrived.
        adapter.onControl_ = std::move(handler);
    }
    static std::size_t operationCount(const QUICFeatureTransferAdapter& adapter) {
        return adapter.operations_.size();
    }
    static std::size_t intentCount(const QUICFeatureTransferAdapter& adapter) {
        return adapter.intents_.size();
    }
    static const QUICFeatureTransferAdapter::Operation* operation(
        const QUICFeatureTransferAdapter& adapter, const QUICFeatureTransferAdapter::Intent& intent) {
        const auto found = adapter.intents_.find(intent);
        // An intent maps to an operation identifier, which in turn keys the operation; an intent
        // not in the map yields null.
        return found == adapter.intents_.end() ? nullptr : &adapter.operations_.at(found->second);
    }
    static const QUICFeatureTransferAdapter::Manifest* manifest(const QUICFeatureTransferAdapter& adapter,
                                                                const std::string& session) {
        const auto found = adapter.manifests_.find(session);
        return found == adapter.manifests_.end() ? nullptr : &found->second;
    }
    static const std::vector<std::string>& manifestOrder(const QUICFeatureTransferAdapter& adapter) {
        return adapter.manifestOrder_;
    }
    // Marks a drag session active, which manifest eviction then skips.
    static void markActive(QUICFeatureTransferAdapter& adapter, const std::string& session) {
        adapter.activeDragSessions_.insert(session);
    }
    static void lease(QUICFeatureTransferAdapter& adapter, const std::string& request,
                      const std::string& session) {
        // Opens a source request and leases a session to it, the state a source response carrying
        // a source produces.
        adapter.sourceRequests_.insert(request);
        adapter.sourceLeases_[request] = session;
    }
    static std::size_t tableSizes(const QUICFeatureTransferAdapter& adapter) {
        // A sum of the eight tables' sizes, so it is zero only when all of them are empty.
        return adapter.operations_.size() + adapter.intents_.size() + adapter.manifests_.size() +
               adapter.manifestOrder_.size() + adapter.activeDragSessions_.size() +
               adapter.sourceRequests_.size() + adapter.sourceLeases_.size() + adapter.requestWaiters_.size();
    }
    // Registers an operation without the request's own validation, as a peer's bad values would.
    static void insert(QUICFeatureTransferAdapter& adapter, const olvista::UUID& identifier,
                       QUICFeatureTransferAdapter::Operation operation) {
        // The intent is written before the operation is moved into the table, because the intent
        // is read from the operation.
        adapter.intents_[QUICFeatureTransferAdapter::Intent::of(operation.request.request())] = identifier;
        adapter.operations_.emplace(identifier, std::move(operation));
    }
};

namespace testing {
namespace {

using Adapter = QUICFeatureTransferAdapter;
using Intent = Adapter::Intent;
using AdapterTesting = QUICFeatureTransferAdapterTesting;
using AppError = QUICApplicationTransportError;
using AuthError = olvista::QUICTransferAuthorizationError;
using ConnectionError = QUICTransferConnectionError;
using Kind = olvista::ControlMessageKind;
using olvista::ControlMessage;
using olvista::QUICControlMessage;
namespace records = olvista::transfer_records;

// Equal to the fixture's generation; deliverToAdapter is a free function and cannot read the
// fixture's constant.
constexpr std::uint64_t transferGeneration = 7;

namespace cm = olvista::control_message;
namespace samples = olvista::testing::samples;
using Direction = cm::ClipboardRequest::Direction;
using SessionPhase = cm::DragSession::Phase;
using RequestPhase = cm::DragSourceRequest::Phase;

// A file item of the given size named after its index, so index 2 is named item2, with no
// directory flag.
Adapter::DragItem dragItem(std::int64_t index, std::int64_t byteCount,
                           Adapter::DragItem::Kind kind = Adapter::DragItem::Kind::file) {
    return {.index = index,
            .kind = kind,
            .name = "item" + std::to_string(index),
            .typeIdentifier = "public.data",
            .byteCount = byteCount,
            .isDirectory = std::nullopt};
}

ControlMessage clipboardRequest(std::string identifier, Direction direction) {
    return ControlMessage::make<Kind::clipboardRequest>({std::move(identifier), direction});
}
ControlMessage clipboardChunk(std::string identifier, std::int64_t total, std::int64_t index,
                              std::int64_t count, std::vector<std::uint8_t> data) {
    return ControlMessage::make<Kind::clipboardTransfer>(
        {std::move(identifier), cm::ClipboardContentType::plainText, total, index, count, std::move(data)});
}
ControlMessage clipboardResult(std::string identifier, bool completed) {
    return ControlMessage::make<Kind::clipboardResult>(
        {std::move(identifier),
         completed ? cm::ClipboardResult::Status::completed : cm::ClipboardResult::Status::failed});
}
cm::ScreenshotCaptureRequest screenshotRequest(std::string identifier) {
    return {std::move(identifier), olvista::screenshot_capture_target::Display{},
            olvista::ScreenshotImageFormat::png, false};
}
// A completed result reports a 640 by 480 image, a failed one zero by zero.
ControlMessage screenshotResult(std::string identifier, bool completed) {
    return ControlMessage::make<Kind::screenshotCaptureResult>(
        {std::move(identifier),
         completed ? olvista::ScreenshotCaptureStatus::completed : olvista::ScreenshotCaptureStatus::failed,
         completed ? 640 : 0, completed ? 480 : 0});
}
ControlMessage dragSession(std::string session, SessionPhase phase, std::vector<Adapter::DragItem> items) {
    return ControlMessage::make<Kind::dragSession>({std::move(session), phase, std::move(items)});
}
ControlMessage dragSessionResult(std::string session, bool accepted, bool isFinal) {
    // Only a final result carries a value, 0, in its last field.
    return ControlMessage::make<Kind::dragSessionResult>(
        {std::move(session), accepted, isFinal, isFinal ? std::optional<std::int64_t>(0) : std::nullopt});
}
cm::DragSource dragSource(std::string session, std::vector<Adapter::DragItem> items) {
    // One frame for each item, all the same rectangle, so frames and items always have equal
    // counts.
    std::vector<cm::NormalizedRect> frames(items.size(), cm::NormalizedRect{0.25, 0.25, 0.5, 0.5});
    return {std::move(session), "display-1", std::move(items), std::move(frames)};
}
ControlMessage dragSourceRequest(std::string request, RequestPhase phase,
                                 std::optional<std::string> session = std::nullopt) {
    // Without a session the request names no source session, as the capture requests in these
    // tests do.
    return ControlMessage::make<Kind::dragSourceRequest>({std::move(request), phase, std::move(session)});
}
ControlMessage dragSourceResponse(std::string request, std::optional<cm::DragSource> source) {
    return ControlMessage::make<Kind::dragSourceResponse>({std::move(request), std::move(source)});
}

// One adapter over one end of the back-to-back connections; control messages it sends reach the
// other adapter.
struct AdapterSide {
    std::shared_ptr<Adapter> adapter;
    // Every message this adapter's send handed to the transport, in order, whether or not the peer
    // then accepted it.
    std::vector<ControlMessage> sentControl;
    // Messages the peer-delivery path got back from receive for the application; a consumed
    // message adds nothing.
    std::vector<ControlMessage> dispatched;
    // Messages the adapter passed to its control handler outside a receive call.
    std::vector<ControlMessage> handedOn;
    // Exceptions thrown while this side received a message from its peer's transport.
    std::vector<std::exception_ptr> errors;
    AdapterSide* peer = nullptr;
};

// receive returns an empty optional when the adapter consumed the message, so only messages meant
// for the application are recorded; exceptions pass on to the caller.
asio::awaitable<void> deliverToAdapter(AdapterSide* side, QUICControlMessage message) {
    auto receiving = side->adapter->receive(std::move(message), transferGeneration);
    auto result = co_await std::move(receiving);
    if (result) {
        side->dispatched.push_back(*result);
    }
}

// Serves as the transport of send: the waits flag is ignored, and each message is recorded then
// awaited through the peer's receive before the next, so the peer has handled every message by the
// time send returns. A peer's failure is stored on the peer and does not fail the send.
asio::awaitable<void> sendThroughTransport(AdapterSide* side, std::vector<ControlMessage> messages, bool) {
    for (auto& message : messages) {
        side->sentControl.push_back(message);
        if (side->peer) {
            try {
                auto delivering = deliverToAdapter(side->peer, QUICControlMessage{message});
                co_await std::move(delivering);
            } catch (...) {
                side->peer->errors.push_back(std::current_exception());
            }
        }
    }
}

asio::awaitable<void> recordHandedOn(AdapterSide* side, ControlMessage message) {
    side->handedOn.push_back(std::move(message));
    co_return;
}

// Holds the adapter weakly; once the adapter is gone the finished transfer is ignored.
asio::awaitable<void> finishInbound(std::weak_ptr<Adapter> weak, olvista::QUICTransferOffer offer) {
    if (auto adapter = weak.lock()) {
        auto finishing = adapter->inboundTransferFinished(offer.operationIdentifier());
        co_await std::move(finishing);
    }
}

class AdapterPair : public BackToBackTransfers {
protected:
    // The base constructor already built both connections, so attach can wrap them; the peer links
    // only matter once a send runs.
    AdapterPair() {
        attach(clientSide, client);
        attach(hostSide, host);
        clientSide.peer = &hostSide;
        hostSide.peer = &clientSide;
    }

    void attach(AdapterSide& side, TransferSide& transfer) {
        auto* t = &transfer;
        // The adapter's current check reads the same flag as the connection's isCurrent, so
        // flipping it affects both alike.
        side.adapter =
            Adapter::make(transfer.connection, transfer.role, generation, [t] { return t->current; });
        auto* s = &side;
        AdapterTesting::setOnControl(*side.adapter,
                                     [s](ControlMessage message) { return recordHandedOn(s, message); });
        // From now on control reaching this connection passes through the adapter's receive, which
        // decides what the connection sees.
        transfer.deliver = [s](QUICControlMessage message) {
            return deliverToAdapter(s, std::move(message));
        };
    }

    // Handlers on both connections; a finished inbound transfer is reported to the adapter.
    void installAdapterHandlers() {
        // Installs plain recording handlers, then replaces them on each connection with a set
        // whose onFinished also tells the adapter.
        installHandlers();
        for (const auto& pair : {std::pair{&client, &clientSide}, std::pair{&host, &hostSide}}) {
            TransferSide* transfer = pair.first;
            AdapterSide* side = pair.second;
            auto handlers = recordingHandlers(transfer);
            // Weakly: the adapter holds the connection, which holds these handlers.
            std::weak_ptr<Adapter> adapter = side->adapter;
            handlers.onFinished = [transfer, adapter](olvista::QUICTransferOffer offer) {
                // The offer is recorded before the adapter hears of it, so tests see it even when
                // the adapter is already gone.
                transfer->finished.push_back(offer);
                return finishInbound(adapter, offer);
            };
            QUICTransferConnectionTesting::installHandlers(*transfer->connection, handlers);
        }
    }

    std::shared_ptr<Launched<void>> send(AdapterSide& side, ControlMessage message) {
        auto* s = &side;
        // Each send builds a transport that delivers the messages to this side's peer adapter.
        Adapter::SendImplementation transport = [s](std::vector<ControlMessage> messages, bool waits) {
            return sendThroughTransport(s, std::move(messages), waits);
        };
        return run(side.adapter->send(std::move(message), generation, transport, true));
    }

    std::shared_ptr<Launched<std::optional<ControlMessage>>> receive(AdapterSide& side,
                                                                     QUICControlMessage message) {
        // Receives at the fixture's generation and settles before returning, as delivery from the
        // transfer connection would.
        return run(side.adapter->receive(std::move(message), generation));
    }

    // Checks of the chunk against its operation, without the chunk message's own wire check.
    std::shared_ptr<Launched<void>> sendClipboardChunk(AdapterSide& side, std::string identifier,
                                                       std::int64_t total, std::int64_t index,
                                                       std::int64_t count, std::vector<std::uint8_t> data) {
        // Calls the adapter's chunk path directly, so the chunk's values reach the checks against
        // the operation even where the chunk message as a whole would fail its wire check.
        return run(side.adapter->sendTransferChunk(
            Intent::clipboard(identifier),
            olvista::QUICTransferOffer::Clipboard{identifier, cm::ClipboardContentType::plainText}, total,
            index, count, std::move(data)));
    }

    // The client asks for the host's clipboard through its adapter.
    void clientRequestsClipboard(std::string identifier) {
        // Asserts the request passed, so later checks in a test start from a registered clipboard
        // operation on both adapters.
        auto sent = send(clientSide, clipboardRequest(identifier, Direction::toClient));
        ASSERT_TRUE(sent->done);
        ASSERT_FALSE(sent->error);
    }

    AdapterSide clientSide;
    AdapterSide hostSide;
};

// --- Production behaviour: no handler set on the transfer connection.

TEST_F(AdapterPair, FeatureDataAsPlainControlIsRefused) {
    // Each clipboard, drag, screenshot and shared clipboard request, cancellation and data message
    // that arrives as plain control is refused with unsupportedMessage rather than passed to the
    // application.
    for (const auto& message :
         {clipboardRequest("c1", Direction::toHost),
          ControlMessage::make<Kind::cancelClipboardRequest>({"c1"}),
          ControlMessage::make<Kind::clipboardTransfer>(samples::clipboardTransfer()),
          ControlMessage::make<Kind::dragTransferRequest>(samples::dragTransferRequest()),
          ControlMessage::make<Kind::dragTransfer>(samples::dragTransfer()),
          ControlMessage::make<Kind::screenshotCaptureRequest>(samples::screenshotRequest()),
          ControlMessage::make<Kind::cancelScreenshotCapture>({"shot-1"}),
          ControlMessage::make<Kind::screenshotTransfer>(samples::screenshotTransfer()),
          ControlMessage::make<Kind::sharedClipboardFetch>(samples::sharedClipboardFetch()),
          ControlMessage::make<Kind::cancelSharedClipboardFetch>({"fetch-1"}),
          ControlMessage::make<Kind::sharedClipboardTransfer>({.requestIdentifier = "fetch-1",
          .totalByteCount = 1,
          .chunkIndex = 0,
          .chunkCount = 1,
          .data = {1}})}) {
        SCOPED_TRACE(std::string(olvista::rawValue(message.kind())));
        auto received = receive(hostSide, QUICControlMessage{message});
        EXPECT_EQ(codeOf<AppError>(received->error), AppError::Code::unsupportedMessage);
    }
    // A media acknowledgement gets the same refusal.
    auto media =
        receive(hostSide, QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{1}});
    EXPECT_EQ(codeOf<AppError>(media->error), AppError::Code::unsupportedMessage);
}

TEST_F(AdapterPair, WithoutHandlersRequestsFailAndLeaveNothingWhileResultsAndDragMessagesPass) {
    auto& adapter = *hostSide.adapter;
    const auto request = olvista::QUICTransferRequest(
        uuidOf(1), records::ClipboardRequest{"c1", records::ClipboardRequest::Direction::toClient});
    // The request reaches the connection, which has no handlers and fails; the adapter keeps no
    // operation for it.
    auto refused = receive(hostSide, QUICControlMessage{request});
    EXPECT_EQ(codeOf<ConnectionError>(refused->error), ConnectionError::Code::handlersNotInstalled);
    EXPECT_EQ(AdapterTesting::operationCount(adapter), 0u);
    // Registering the same identifier again succeeds, showing the failed receive left nothing
    // behind; removeOperation then undoes it.
    EXPECT_NO_THROW(adapter.registerRequest(request, olvista::QUICStreamOpener::client));
    ASSERT_TRUE(adapter.removeOperation(uuidOf(1)));

    // A fetch is sent as a transfer request, so it meets the same missing handlers and leaves no
    // intent behind.
    auto fetch =
        send(hostSide, ControlMessage::make<Kind::sharedClipboardFetch>(samples::sharedClipboardFetch()));
    EXPECT_EQ(codeOf<ConnectionError>(fetch->error), ConnectionError::Code::handlersNotInstalled);
    EXPECT_EQ(AdapterTesting::intentCount(adapter), 0u);

    // A result without an operation is consumed and dropped.
    auto dropped = receive(hostSide, QUICControlMessage{clipboardResult("c1", true)});
    // value is set and holds an empty optional: the result was consumed, not handed to the
    // application.
    ASSERT_TRUE(dropped->value);
    EXPECT_FALSE(*dropped->value);

    // Other control such as ping passes through receive unchanged.
    auto ping = receive(hostSide, QUICControlMessage{ControlMessage::make<Kind::ping>({3})});
    ASSERT_TRUE(ping->value && *ping->value);
    EXPECT_EQ((*ping->value)->kind(), Kind::ping);

    // A beginning drag session passes to the application and records a manifest whose sender is
    // the client, the other side of this host adapter.
    auto began =
        receive(hostSide, QUICControlMessage{dragSession("d1", SessionPhase::began, {dragItem(0, 10)})});
    ASSERT_TRUE(began->value && *began->value);
    const auto* manifest = AdapterTesting::manifest(adapter, "d1");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->sender, olvista::QUICStreamOpener::client);
}

TEST_F(AdapterPair, CloseEmptiesEveryTableFailsWaitersClosesTheConnectionAndLeavesNoTask) {
    // A waiter exists only on the client side: for a non-file item of its own manifest.
    auto& adapter = *clientSide.adapter;
    adapter.recordManifest("d1", olvista::QUICStreamOpener::client,
                           {dragItem(0, 10, Adapter::DragItem::Kind::text)});
    // The waiter stays pending because no operation for the item exists yet.
    auto waiting = run(adapter.operationIdentifier(Intent::drag("d1", 0)));
    EXPECT_FALSE(waiting->done);
    // Closing twice completes both times; the first close cancels the pending waiter.
    auto closed = run(adapter.close());
    auto again = run(adapter.close());
    EXPECT_TRUE(closed->done);
    EXPECT_TRUE(again->done);
    ASSERT_TRUE(waiting->done);
    EXPECT_TRUE(isCancelled(waiting->error));
    EXPECT_EQ(AdapterTesting::tableSizes(adapter), 0u);
    EXPECT_TRUE(client.connection->isClosed());
    EXPECT_EQ(QUICTransferConnectionTesting::taskCount(*client.connection), 0u);
    // After close every receive and send is refused as a stale generation.
    auto afterClose = receive(clientSide, QUICControlMessage{ControlMessage::make<Kind::ping>({1})});
    EXPECT_EQ(codeOf<AppError>(afterClose->error), AppError::Code::staleGeneration);
    auto sendAfterClose = send(clientSide, ControlMessage::make<Kind::ping>({1}));
    EXPECT_EQ(codeOf<AppError>(sendAfterClose->error), AppError::Code::staleGeneration);
}

TEST_F(AdapterPair, AStaleGenerationIsRefusedBeforeTheMessageIsCheckedAndABrokenMessageGoesNowhere) {
    // An empty request identifier breaks the result's wire check.
    const auto broken = clipboardResult("", false);
    // The transport given here would accept anything, yet the stale generation is reported before
    // the broken message is checked.
    auto stale = run(hostSide.adapter->send(
        broken, generation + 1, [](std::vector<ControlMessage>, bool) -> asio::awaitable<void> { co_return; },
        true));
    EXPECT_EQ(codeOf<AppError>(stale->error), AppError::Code::staleGeneration);
    // At the current generation the broken result and a capture request naming a session both fail
    // with an error that is no AppError, before anything reaches the transport or a table.
    for (const auto& message : {broken, dragSourceRequest("q1", RequestPhase::capture, "d1")}) {
        SCOPED_TRACE(std::string(olvista::rawValue(message.kind())));
        auto sent = send(hostSide, message);
        EXPECT_TRUE(sent->error);
        EXPECT_FALSE(codeOf<AppError>(sent->error));
        EXPECT_TRUE(hostSide.sentControl.empty());
        EXPECT_EQ(AdapterTesting::tableSizes(*hostSide.adapter), 0u);
    }
}

// --- Registration, directions and limits.

TEST_F(AdapterPair, OpenersFollowTheRequestAndTheHostMayNotAskForClipboardsOrScreenshots) {
    auto& adapter = *hostSide.adapter;
    const auto client = olvista::QUICStreamOpener::client;
    const auto host = olvista::QUICStreamOpener::host;
    struct Case {
        olvista::QUICTransferRequest::Content content;
        olvista::QUICStreamOpener sender;
        olvista::QUICStreamOpener opener;
    };
    // Each case maps who sent a request to who opens its stream, the side that holds the data: a
    // clipboard sent to the host is opened by the client, a clipboard for the client, a screenshot
    // and a fetch by the client are opened by the host, and a fetch by the host is opened by the
    // client.
    const Case cases[] = {
        {records::ClipboardRequest{"c1", Direction::toHost}, client, client},
        {records::ClipboardRequest{"c2", Direction::toClient}, client, host},
        {records::ScreenshotCaptureRequest{"s1", records::ScreenshotDisplay{},
                                           records::ScreenshotImageFormat::png, false},
         client, host},
        {records::SharedClipboardFetch{"f1", "o1", 0, "public.text"}, client, host},
        {records::SharedClipboardFetch{"f2", "o1", 0, "public.text"}, host, client},
    };
    // Identifiers count up from 1 across both loops, so no request repeats another's identifier.
    std::uint8_t next = 1;
    for (const auto& c : cases) {
        const olvista::QUICTransferRequest request(uuidOf(next++), c.content);
        adapter.registerRequest(request, c.sender);
        EXPECT_EQ(AdapterTesting::operation(adapter, Intent::of(c.content))->opener, c.opener);
    }
    for (const auto& content : std::vector<olvista::QUICTransferRequest::Content>{
             records::ClipboardRequest{"c3", Direction::toClient},
             records::ScreenshotCaptureRequest{"s2", records::ScreenshotDisplay{},
                                               records::ScreenshotImageFormat::png, false}}) {
        // The host may not ask for a clipboard or a screenshot: registerRequest throws
        // invalidDirection.
        try {
            adapter.registerRequest(olvista::QUICTransferRequest(uuidOf(next++), content), host);
            ADD_FAILURE() << "registered";
        } catch (const AppError& error) {
            EXPECT_EQ(error.code, AppError::Code::invalidDirection);
        }
    }
    // send refuses the same two requests with the same code, and none of the four refusals added
    // an operation, leaving the five above.
    auto clipboard = send(hostSide, clipboardRequest("c4", Direction::toClient));
    EXPECT_EQ(codeOf<AppError>(clipboard->error), AppError::Code::invalidDirection);
    auto screenshot =
        send(hostSide, ControlMessage::make<Kind::screenshotCaptureRequest>(screenshotRequest("s3")));
    EXPECT_EQ(codeOf<AppError>(screenshot->error), AppError::Code::invalidDirection);
    EXPECT_EQ(AdapterTesting::operationCount(adapter), 5u);
}

TEST_F(AdapterPair, SixteenOperationsAtMostAndARepeatedIntentOrIdentifierIsRefused) {
    auto& adapter = *hostSide.adapter;
    const auto fetch = [](int i) {
        return records::SharedClipboardFetch{"f" + std::to_string(i), "o", 0, "public.text"};
    };
    // Fills all sixteen places with fetches f0 to f15 under identifiers 1 to 16, so fetch i sits
    // under identifier i + 1.
    for (int i = 0; i < 16; ++i) {
        adapter.registerRequest(
            olvista::QUICTransferRequest(uuidOf(static_cast<std::uint8_t>(i + 1)), fetch(i)),
            olvista::QUICStreamOpener::client);
    }
    try {
        adapter.registerRequest(
            olvista::QUICTransferRequest(
                uuidOf(100), records::ClipboardRequest{"c1", records::ClipboardRequest::Direction::toHost}),
            olvista::QUICStreamOpener::host);
        ADD_FAILURE() << "registered";
    } catch (const AuthError& error) {
        // Over the limit and from the wrong side: the limit is reported.
        EXPECT_EQ(error.code, AuthError::Code::operationLimitExceeded);
    }
    // Freeing one place lets a new intent under identifier 100 in; that identifier was refused
    // above, so it is unused.
    ASSERT_TRUE(adapter.removeOperation(uuidOf(1)));
    EXPECT_NO_THROW(adapter.registerRequest(olvista::QUICTransferRequest(uuidOf(100), fetch(16)),
                                            olvista::QUICStreamOpener::client));
    // Each round frees identifier 3's place, then tries a repeated intent (fetch 5 is held by
    // identifier 6) and a repeated identifier (2); both are refused with operationLimitExceeded,
    // and identifier 3 gets its old intent back so the next round starts full again.
    for (const auto& request : {olvista::QUICTransferRequest(uuidOf(101), fetch(5)),
                                olvista::QUICTransferRequest(uuidOf(2), fetch(99))}) {
        ASSERT_TRUE(adapter.removeOperation(uuidOf(3)));
        try {
            adapter.registerRequest(request, olvista::QUICStreamOpener::client);
            ADD_FAILURE() << "registered";
        } catch (const AuthError& error) {
            EXPECT_EQ(error.code, AuthError::Code::operationLimitExceeded);
        }
        adapter.registerRequest(olvista::QUICTransferRequest(uuidOf(3), fetch(2)),
                                olvista::QUICStreamOpener::client);
    }
}

// --- Intents, manifests and expected items.

TEST(QUICFeatureTransferAdapterIntent, EqualIntentsHashEquallyAndCasesNeverMix) {
    const Adapter::IntentHash hash;
    EXPECT_EQ(Intent::drag("s", 0), Intent::drag("s", 0));
    EXPECT_EQ(hash(Intent::drag("s", 0)), hash(Intent::drag("s", 0)));
    EXPECT_NE(Intent::drag("s", 0), Intent::drag("s", 1));
    // The same identifier in four cases plus a second drag index gives five keys, none merged by
    // the hash or equality.
    const Intent distinct[] = {Intent::clipboard("x"), Intent::screenshot("x"), Intent::sharedClipboard("x"),
                               Intent::drag("x", 0), Intent::drag("x", 1)};
    std::unordered_set<Intent, Adapter::IntentHash> keys(std::begin(distinct), std::end(distinct));
    EXPECT_EQ(keys.size(), 5u);
    // The index of a non-drag intent plays no part.
    EXPECT_EQ((Intent{Intent::Case::clipboard, "x", 4}), Intent::clipboard("x"));
    EXPECT_EQ(hash(Intent{Intent::Case::clipboard, "x", 4}), hash(Intent::clipboard("x")));
}

TEST_F(AdapterPair, ManifestsAreEvictedOldestFirstSkippingHeldSessions) {
    auto& adapter = *hostSide.adapter;
    const auto peer = olvista::QUICStreamOpener::client;
    // Sixteen manifests fill the table, m0 the oldest.
    for (int i = 0; i < 16; ++i) {
        adapter.recordManifest("m" + std::to_string(i), peer, {dragItem(0, 1)});
    }
    // Each of the three oldest is held a different way: active, leased by a source request, and
    // named by a drag operation.
    AdapterTesting::markActive(adapter, "m0");
    AdapterTesting::lease(adapter, "r1", "m1");
    adapter.registerRequest(
        olvista::QUICTransferRequest(uuidOf(1), records::DragTransferRequest{"m2", 0, false, 0}),
        olvista::QUICStreamOpener::host);
    // Replacing a stored manifest keeps its place.
    adapter.recordManifest("m3", peer, {dragItem(0, 1), dragItem(1, 2)});
    EXPECT_EQ(AdapterTesting::manifestOrder(adapter)[3], "m3");
    EXPECT_EQ(AdapterTesting::manifest(adapter, "m3")->items.size(), 2u);
    // The oldest three are held (active, leased, with an operation): the fourth goes.
    adapter.recordManifest("new", peer, {dragItem(0, 1)});
    EXPECT_EQ(AdapterTesting::manifest(adapter, "m3"), nullptr);
    for (const char* kept : {"m0", "m1", "m2", "m4"}) {
        EXPECT_NE(AdapterTesting::manifest(adapter, kept), nullptr) << kept;
    }
    EXPECT_EQ(AdapterTesting::manifestOrder(adapter).size(), 16u);
    EXPECT_EQ(AdapterTesting::manifestOrder(adapter).back(), "new");
    try {
        // A manifest stored from the client cannot be replaced by one from the host; the stored
        // one stays with its sender.
        adapter.recordManifest("m5", olvista::QUICStreamOpener::host, {dragItem(0, 1)});
        ADD_FAILURE() << "replaced by the other side";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.code, AuthError::Code::invalidDragItem);
    }
    EXPECT_EQ(AdapterTesting::manifest(adapter, "m5")->sender, peer);
}

TEST_F(AdapterPair, ManifestsFailWhenAllSixteenAreHeld) {
    auto& adapter = *hostSide.adapter;
    // Every manifest is active, so none can be evicted to make room.
    for (int i = 0; i < 16; ++i) {
        const auto session = "m" + std::to_string(i);
        adapter.recordManifest(session, olvista::QUICStreamOpener::client, {dragItem(0, 1)});
        AdapterTesting::markActive(adapter, session);
    }
    try {
        // The new manifest is refused with the limit code and the order list keeps its sixteen
        // entries.
        adapter.recordManifest("new", olvista::QUICStreamOpener::client, {dragItem(0, 1)});
        ADD_FAILURE() << "stored";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.code, AuthError::Code::operationLimitExceeded);
    }
    EXPECT_EQ(AdapterTesting::manifestOrder(adapter).size(), 16u);
}

TEST_F(AdapterPair, TheExpectedDragItemMustBeAnItemOfTheOtherSidesManifest) {
    auto& adapter = *hostSide.adapter;
    adapter.recordManifest("d", olvista::QUICStreamOpener::client, {dragItem(0, 5), dragItem(1, 6)});
    const auto drag = [](std::int64_t index) {
        return olvista::QUICTransferRequest::Content{records::DragTransferRequest{"d", index, false, 0}};
    };
    // A drag request from the host may only name an item of the client's manifest: item 1 returns
    // that item.
    EXPECT_EQ(adapter.expectedDragItem(drag(1), olvista::QUICStreamOpener::host), dragItem(1, 6));
    // Index -1, index 2 past the two items, and a request from the client itself, the manifest's
    // own sender, are each refused as invalidDragItem.
    for (const auto& [index, requester] : {std::pair{std::int64_t{-1}, olvista::QUICStreamOpener::host},
                                           std::pair{std::int64_t{2}, olvista::QUICStreamOpener::host},
                                           std::pair{std::int64_t{0}, olvista::QUICStreamOpener::client}}) {
        try {
            adapter.expectedDragItem(drag(index), requester);
            ADD_FAILURE() << index;
        } catch (const AuthError& error) {
            EXPECT_EQ(error.code, AuthError::Code::invalidDragItem);
        }
    }
    // Content that is no drag request has no expected item.
    EXPECT_EQ(
        adapter.expectedDragItem(records::ClipboardRequest{"d", records::ClipboardRequest::Direction::toHost},
                                 olvista::QUICStreamOpener::client),
        std::nullopt);
}

// --- Through the handler seam, two adapters back to back.

TEST_F(AdapterPair, AClipboardOf200000BytesTravelsAndItsResultEndsTheOperationOnBothSides) {
    installAdapterHandlers();
    // The client's request reaches the host, which registers the operation with itself as opener
    // because it holds the data.
    clientRequestsClipboard("c1");
    ASSERT_EQ(host.requests.size(), 1u);
    const auto hostOperation = AdapterTesting::operation(*hostSide.adapter, Intent::clipboard("c1"));
    ASSERT_NE(hostOperation, nullptr);
    EXPECT_EQ(hostOperation->opener, olvista::QUICStreamOpener::host);

    const auto data = patternBytes(200'000, 3);
    // One chunk message of all 200,000 bytes is accepted; the connection splits it on the way, so
    // the client's handler runs several times.
    auto chunk = send(hostSide, clipboardChunk("c1", 200'000, 0, 1, data));
    ASSERT_FALSE(chunk->error);
    EXPECT_EQ(client.received, data);
    EXPECT_EQ(client.chunkCount, 4u);  // 3 x 65,536 + 3,392
    // The host's operation stays, marked finished, until a result ends it.
    EXPECT_TRUE(AdapterTesting::operation(*hostSide.adapter, Intent::clipboard("c1"))->finished);

    // The result ends both operations: the host's on send, the client's on receive, which also
    // passes the result to the client's application.
    auto completed = send(hostSide, clipboardResult("c1", true));
    ASSERT_FALSE(completed->error);
    EXPECT_EQ(AdapterTesting::operationCount(*hostSide.adapter), 0u);
    EXPECT_EQ(AdapterTesting::operationCount(*clientSide.adapter), 0u);
    ASSERT_EQ(clientSide.dispatched.size(), 1u);
    EXPECT_EQ(clientSide.dispatched.front().kind(), Kind::clipboardResult);
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_TRUE(client.cancelled.empty());
}

TEST_F(AdapterPair, ACompletedResultAheadOfTheInboundDataIsHandedOnOnceTheDataHasArrived) {
    installAdapterHandlers();
    clientRequestsClipboard("c1");
    // The host's result overtakes its data: the client holds it.
    auto early = receive(clientSide, QUICControlMessage{clipboardResult("c1", true)});
    ASSERT_TRUE(early->value);
    EXPECT_FALSE(*early->value);
    // A second early result for the same operation is refused as invalidChunk and leaves the
    // operation in place.
    auto second = receive(clientSide, QUICControlMessage{clipboardResult("c1", true)});
    EXPECT_EQ(codeOf<ConnectionError>(second->error), ConnectionError::Code::invalidChunk);
    EXPECT_EQ(AdapterTesting::operationCount(*clientSide.adapter), 1u);

    // Once the 10 bytes arrive the transfer finishes, finishInbound tells the client adapter, and
    // the held result goes out through the control handler instead of through receive.
    auto chunk = send(hostSide, clipboardChunk("c1", 10, 0, 1, patternBytes(10)));
    ASSERT_FALSE(chunk->error);
    ASSERT_EQ(client.finished.size(), 1u);
    ASSERT_EQ(clientSide.handedOn.size(), 1u);
    EXPECT_EQ(clientSide.handedOn.front().kind(), Kind::clipboardResult);
    // The operation no longer takes one of the sixteen places.
    EXPECT_EQ(AdapterTesting::operationCount(*clientSide.adapter), 0u);
}

TEST_F(AdapterPair, AResumedDragOffersOnlyTheRemainderOfTheItem) {
    installAdapterHandlers();
    // The client describes a 600,000-byte item, so the host now holds its manifest.
    auto began = send(clientSide, dragSession("d1", SessionPhase::began, {dragItem(0, 600'000)}));
    ASSERT_FALSE(began->error);
    ASSERT_NE(AdapterTesting::manifest(*hostSide.adapter, "d1"), nullptr);
    // The host asks for item 0 starting at chunk 2, which makes the client's operation start at
    // chunk 2 in both directions.
    auto requested = send(hostSide, ControlMessage::make<Kind::dragTransferRequest>({"d1", 0, false, 2}));
    ASSERT_FALSE(requested->error);
    const auto* operation = AdapterTesting::operation(*clientSide.adapter, Intent::drag("d1", 0));
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->nextSendChunk, 2);
    EXPECT_EQ(operation->nextReceiveChunk, 2);
    EXPECT_EQ(operation->opener, olvista::QUICStreamOpener::client);

    // Chunks are 262,144 bytes here, so two skipped chunks leave 600,000 - 524,288 = 75,712 bytes
    // for chunk 2 of 3.
    const auto data = patternBytes(75'712, 5);
    // A whole first chunk is a sound message, but not the chunk the operation resumes at.
    auto wrongIndex =
        send(clientSide,
             ControlMessage::make<Kind::dragTransfer>({"d1", 0, 600'000, 0, 3, patternBytes(262'144)}));
    EXPECT_EQ(codeOf<ConnectionError>(wrongIndex->error), ConnectionError::Code::invalidChunk);
    auto chunk = send(clientSide, ControlMessage::make<Kind::dragTransfer>({"d1", 0, 600'000, 2, 3, data}));
    ASSERT_FALSE(chunk->error);
    ASSERT_EQ(host.finished.size(), 1u);
    // The offer's total counts only the remainder, 75,712, not the item's 600,000 bytes.
    EXPECT_EQ(host.finished.front().totalByteCount(), 75'712u);
    EXPECT_EQ(host.received, data);
    // Delivering the last chunk ends the sender's operation.
    EXPECT_EQ(AdapterTesting::operation(*clientSide.adapter, Intent::drag("d1", 0)), nullptr);
}

TEST_F(AdapterPair, ChunksAreCheckedAgainstTheOperationsProgressBeforeAnythingIsSent) {
    installAdapterHandlers();
    clientRequestsClipboard("c1");
    struct Case {
        const char* name;
        std::int64_t total, index, count, size;
    };
    // With the operation at chunk 0 and nothing offered yet: index 1 skips ahead, 11 bytes pass a
    // total of 10, a lone chunk of 9 falls short of 10, and a total of -1 cannot be a size.
    const Case refused[] = {
        {"wrong index", 10, 1, 2, 5},
        {"past the total", 10, 0, 2, 11},
        {"last chunk short", 10, 0, 1, 9},
        {"negative total", -1, 0, 1, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto chunk = sendClipboardChunk(hostSide, "c1", c.total, c.index, c.count,
                                        patternBytes(static_cast<std::size_t>(c.size)));
        EXPECT_EQ(codeOf<ConnectionError>(chunk->error), ConnectionError::Code::invalidChunk);
        // A refused chunk never fixes the operation's offer.
        EXPECT_FALSE(AdapterTesting::operation(*hostSide.adapter, Intent::clipboard("c1"))->offer);
    }
    // The first 4 of 10 bytes in two chunks are accepted and fix the offer at total 10 and count
    // 2.
    ASSERT_FALSE(send(hostSide, clipboardChunk("c1", 10, 0, 2, patternBytes(4)))->error);
    // Afterwards a different count is an invalid chunk, while a different total no longer matches
    // the fixed offer.
    auto otherCount = send(hostSide, clipboardChunk("c1", 10, 1, 3, patternBytes(6)));
    EXPECT_EQ(codeOf<ConnectionError>(otherCount->error), ConnectionError::Code::invalidChunk);
    auto otherTotal = send(hostSide, clipboardChunk("c1", 12, 1, 2, patternBytes(8)));
    EXPECT_EQ(codeOf<AuthError>(otherTotal->error), AuthError::Code::offerMismatch);
    // The data the client requested is the host's to send, never the client's.
    auto fromRequester = send(clientSide, clipboardChunk("c1", 10, 0, 1, patternBytes(10)));
    EXPECT_TRUE(fromRequester->error);
    // The remaining 6 bytes complete the 10 the client receives.
    ASSERT_FALSE(send(hostSide, clipboardChunk("c1", 10, 1, 2, patternBytes(6)))->error);
    EXPECT_EQ(client.received.size(), 10u);
}

// The start index of a drag request comes from the peer and the total from the local feature code:
// the offset arithmetic is checked, and a total below the skipped bytes is no chunk at all.
TEST_F(AdapterPair, ATotalTheOffsetArithmeticCannotHoldIsAnInvalidChunk) {
    auto& adapter = *clientSide.adapter;
    const auto identifier = uuidOf(9);
    // The request from the host starts at chunk 32,767, so the sender skips 32,767 × 262,144 =
    // 8,589,672,448 bytes.
    adapter.registerRequest(
        olvista::QUICTransferRequest(identifier, records::DragTransferRequest{"d1", 0, false, 32'767}),
        olvista::QUICStreamOpener::host);
    // The smallest int64 cannot take part in the offset arithmetic, and 8,589,672,447 is one byte
    // short of the skipped bytes; both are refused.
    for (const std::int64_t total :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{32'767} * 262'144 - 1}) {
        SCOPED_TRACE(total);
        auto chunk =
            run(adapter.sendTransferChunk(Intent::drag("d1", 0), olvista::QUICTransferOffer::Drag{"d1", 0},
                                          total, 32'767, 32'768, patternBytes(1)));
        EXPECT_EQ(codeOf<ConnectionError>(chunk->error), ConnectionError::Code::invalidChunk);
        const auto* operation = AdapterTesting::operation(adapter, Intent::drag("d1", 0));
        ASSERT_NE(operation, nullptr);
        // Neither refusal leaves an offer on the operation, which stays registered.
        EXPECT_FALSE(operation->offer);
    }
}

TEST_F(AdapterPair, AResultEndsItsOperationAndAFailedOneAlsoCancelsTheTransfer) {
    installAdapterHandlers();
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed);
        const std::string identifier = completed ? "s-ok" : "s-failed";
        host.cancelled.clear();
        client.cancelled.clear();
        // The client's screenshot request registers an operation on the host.
        ASSERT_FALSE(send(clientSide,
                          ControlMessage::make<Kind::screenshotCaptureRequest>(screenshotRequest(identifier)))
                         ->error);
        ASSERT_NE(AdapterTesting::operation(*hostSide.adapter, Intent::screenshot(identifier)), nullptr);
        const auto sentBefore = hostSide.sentControl.size();
        // The host's result goes on as control and ends the host's operation either way; for a
        // failed one the host side also records one cancellation.
        auto sent = send(hostSide, screenshotResult(identifier, completed));
        ASSERT_FALSE(sent->error);
        EXPECT_EQ(hostSide.sentControl.size(), sentBefore + 1);
        EXPECT_EQ(AdapterTesting::operation(*hostSide.adapter, Intent::screenshot(identifier)), nullptr);
        EXPECT_EQ(host.cancelled.size(), completed ? 0u : 1u);
        // On the requesting side a failed result ends the operation; a completed one waits there for
        // the screenshot's data.
        const auto* requested =
            AdapterTesting::operation(*clientSide.adapter, Intent::screenshot(identifier));
        if (completed) {
            ASSERT_NE(requested, nullptr);
            EXPECT_TRUE(requested->pendingScreenshotResult);
        } else {
            EXPECT_EQ(requested, nullptr);
            EXPECT_EQ(clientSide.dispatched.back().kind(), Kind::screenshotCaptureResult);
        }
    }
    // A result for no request is dropped without a word.
    const auto sentBefore = hostSide.sentControl.size();
    ASSERT_FALSE(send(hostSide, clipboardResult("none", true))->error);
    EXPECT_EQ(hostSide.sentControl.size(), sentBefore);
}

// Where each outgoing kind goes when nothing is registered for it.
TEST_F(AdapterPair, EachOutgoingKindTakesItsOwnRoad) {
    installAdapterHandlers();
    struct Case {
        ControlMessage message;
        bool sentAsControl;
        bool usesTransferConnection;
    };
    // Each case says whether the client's send hands the message to the transport as control and
    // whether the client's transfer connection sends anything: requests and cancellations go
    // through the connection only, drag bookkeeping and ping go as control, and a result or a drag
    // withdrawal with no operation goes neither way.
    const std::vector<Case> cases = {
        {clipboardRequest("c1", Direction::toHost), false, true},
        {ControlMessage::make<Kind::cancelClipboardRequest>({"c1"}), false, true},
        {clipboardResult("c9", false), false, false},
        {ControlMessage::make<Kind::sharedClipboardFetch>(samples::sharedClipboardFetch()), false, true},
        {ControlMessage::make<Kind::cancelSharedClipboardFetch>({"fetch-1"}), false, true},
        {dragSession("d1", SessionPhase::began, {dragItem(0, 1)}), true, false},
        {dragSessionResult("d1", true, false), true, false},
        {ControlMessage::make<Kind::dragSourceChanged>(dragSource("d2", {dragItem(0, 1)})), true, false},
        {dragSourceRequest("q1", RequestPhase::retain, "d2"), true, false},
        {dragSourceResponse("q1", std::nullopt), true, false},
        {ControlMessage::make<Kind::dragTransferRequest>({"d1", 0, true, 0}), false, false},
        {ControlMessage::make<Kind::ping>({5}), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(olvista::rawValue(c.message.kind())));
        const auto controlBefore = clientSide.sentControl.size();
        const auto transferBefore = client.sent.size();
        auto sent = send(clientSide, c.message);
        EXPECT_FALSE(sent->error);
        EXPECT_EQ(clientSide.sentControl.size(), controlBefore + (c.sentAsControl ? 1 : 0));
        // Only whether the connection's sent list grew is compared, not by how much.
        EXPECT_EQ(client.sent.size() > transferBefore, c.usesTransferConnection);
    }
    // Chunks of all four families need an operation this side opens.
    for (const auto& chunk : {clipboardChunk("zz", 1, 0, 1, {1}),
                              ControlMessage::make<Kind::sharedClipboardTransfer>({.requestIdentifier = "zz",
                              .totalByteCount = 1,
                              .chunkIndex = 0,
                              .chunkCount = 1,
                              .data = {1}})}) {
        auto sent = send(clientSide, chunk);
        EXPECT_EQ(codeOf<ConnectionError>(sent->error), ConnectionError::Code::operationNotRegistered);
    }
}

}  // namespace
}  // namespace testing
}  // namespace kestrand

namespace kestrand::testing {
namespace {

TEST_F(AdapterPair, OnlyAClientMayWaitForAnOperationAndACancelledWaitLeavesANewerWaiterAlone) {
    const auto text = Adapter::DragItem::Kind::text;
    // On the host no waiter is made, even for a text item of its own manifest.
    hostSide.adapter->recordManifest("d", olvista::QUICStreamOpener::host, {dragItem(0, 1, text)});
    auto onHost = run(hostSide.adapter->operationIdentifier(Intent::drag("d", 0)));
    EXPECT_EQ(codeOf<ConnectionError>(onHost->error), ConnectionError::Code::operationNotRegistered);

    auto& adapter = *clientSide.adapter;
    adapter.recordManifest("d", olvista::QUICStreamOpener::client, {dragItem(0, 1, text), dragItem(1, 1)});
    // On the client a file item cannot be waited for either; item 0 is text and can.
    auto fileItem = run(adapter.operationIdentifier(Intent::drag("d", 1)));
    EXPECT_EQ(codeOf<ConnectionError>(fileItem->error), ConnectionError::Code::operationNotRegistered);

    auto first = run(adapter.operationIdentifier(Intent::drag("d", 0)));
    // A second waiter on the same intent is refused while the first is pending.
    auto second = run(adapter.operationIdentifier(Intent::drag("d", 0)));
    EXPECT_EQ(codeOf<ConnectionError>(second->error), ConnectionError::Code::operationNotRegistered);
    // Cancelling the first task ends it as cancelled and frees the intent for the third waiter.
    first->task.cancel();
    settle(context);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(isCancelled(first->error));
    auto third = run(adapter.operationIdentifier(Intent::drag("d", 0)));
    EXPECT_FALSE(third->done);
    // The cancellation of the first, arriving late, leaves the third registered.
    adapter.cancelWaiter(Intent::drag("d", 0), olvista::UUID{});
    settle(context);
    EXPECT_FALSE(third->done);
    // Cancelling the intent itself ends the third waiter as cancelled.
    auto cancelled = run(adapter.cancel(Intent::drag("d", 0)));
    EXPECT_TRUE(cancelled->done);
    ASSERT_TRUE(third->done);
    EXPECT_TRUE(isCancelled(third->error));
}

}  // namespace
}  // namespace kestrand::testing

namespace kestrand::testing {
namespace {

// Holds the send in flight until the test resumes the gate.
asio::awaitable<void> parkedTransport(std::shared_ptr<platform::Waiter<void>> gate,
                                      std::vector<ControlMessage>, bool) {
    co_await gate->wait();
}

TEST_F(AdapterPair, ACloseDuringASendThatThenSucceedsMakesTheSendStale) {
    auto gate = platform::Waiter<void>::make();
    auto sent = run(hostSide.adapter->send(
        dragSessionResult("d1", true, false), generation,
        [gate](std::vector<ControlMessage> messages, bool waits) {
            return parkedTransport(gate, std::move(messages), waits);
        },
        true));
    EXPECT_FALSE(sent->done);
    // Close completes without waiting for the parked send.
    auto closed = run(hostSide.adapter->close());
    EXPECT_TRUE(closed->done);
    // Once the transport returns, the send finds the adapter closed and reports a stale generation
    // although the transport itself succeeded.
    gate->resume();
    settle(context);
    ASSERT_TRUE(sent->done);
    EXPECT_EQ(codeOf<AppError>(sent->error), AppError::Code::staleGeneration);
}

TEST_F(AdapterPair, DragMessagesKeepSessionsSourceRequestsAndLeases) {
    auto& adapter = *hostSide.adapter;
    const auto peer = olvista::QUICStreamOpener::client;
    // Records a message as coming from the client and returns its error, empty on success.
    const auto record = [&](ControlMessage message) {
        auto recorded = run(adapter.recordDragMessage(std::move(message), peer));
        EXPECT_TRUE(recorded->done);
        return recorded->error;
    };
    // A drop changes nothing; an accepted result that is not final neither; the final one releases.
    record(dragSession("d1", SessionPhase::began, {dragItem(0, 1)}));
    record(dragSession("d1", SessionPhase::dropped, {}));
    record(dragSessionResult("d1", true, false));
    EXPECT_NE(AdapterTesting::manifest(adapter, "d1"), nullptr);
    record(dragSessionResult("d1", true, true));
    EXPECT_EQ(AdapterTesting::manifest(adapter, "d1"), nullptr);
    // A refused result releases even when not final, with the leases on the session and their requests.
    record(dragSession("d2", SessionPhase::began, {dragItem(0, 1)}));
    record(dragSourceRequest("q1", RequestPhase::retain, "d2"));
    record(dragSessionResult("d2", false, false));
    EXPECT_EQ(AdapterTesting::manifest(adapter, "d2"), nullptr);
    // The refused result also dropped q1's lease on the session and q1 itself, leaving every table
    // empty.
    EXPECT_EQ(AdapterTesting::tableSizes(adapter), 0u);

    // Sixteen open source requests: a repeated identifier passes, a new one is refused.
    for (int i = 0; i < 16; ++i) {
        // Capture requests name no session and each takes one of the sixteen places.
        EXPECT_FALSE(record(dragSourceRequest("r" + std::to_string(i), RequestPhase::capture)));
    }
    // r3 is already open, so naming it again takes no new place.
    EXPECT_FALSE(record(dragSourceRequest("r3", RequestPhase::retain, "s9")));
    // A seventeenth identifier is refused at the limit.
    EXPECT_EQ(codeOf<AuthError>(record(dragSourceRequest("r16", RequestPhase::capture))),
              AuthError::Code::operationLimitExceeded);
    // A response with a source leases only an open request; one without a source closes it.
    record(dragSourceResponse("r0", dragSource("s0", {dragItem(0, 1)})));
    // A response for a request never opened leases nothing, so s1 stays evictable.
    record(dragSourceResponse("closed", dragSource("s1", {dragItem(0, 1)})));
    EXPECT_FALSE(adapter.isManifestEvictable("s0"));
    EXPECT_TRUE(adapter.isManifestEvictable("s1"));
    // A response without a source closes r0, which frees s0 and a place for r16.
    record(dragSourceResponse("r0", std::nullopt));
    EXPECT_TRUE(adapter.isManifestEvictable("s0"));
    EXPECT_FALSE(record(dragSourceRequest("r16", RequestPhase::capture)));
    // Releasing a session nothing refers to calls nothing.
    const auto sentBefore = host.sent.size();
    // Releasing an unknown session sends nothing on the host's transfer connection.
    auto released = run(adapter.releaseDragSession("unknown"));
    EXPECT_TRUE(released->done);
    EXPECT_EQ(host.sent.size(), sentBefore);
}

}  // namespace
}  // namespace kestrand::testing

namespace kestrand::testing {
namespace {

using Target = QUICFeatureMessage::Target;

TEST(QUICFeatureMessageRead, RequestsAndCancellationsNameTheirIntent) {
    // A clipboard request reads as a Request whose content yields the clipboard intent.
    const auto request = QUICFeatureMessage::read(clipboardRequest("c1", Direction::toClient));
    const auto* asked = std::get_if<QUICFeatureMessage::Request>(&request.fields);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(Intent::of(asked->content), Intent::clipboard("c1"));

    // A drag request without the cancel flag is a Request and keeps its item index and start
    // chunk.
    const auto drag =
        QUICFeatureMessage::read(ControlMessage::make<Kind::dragTransferRequest>({"d1", 3, false, 2}));
    ASSERT_TRUE(std::holds_alternative<QUICFeatureMessage::Request>(drag.fields));
    EXPECT_EQ(std::get<QUICFeatureMessage::Request>(drag.fields).content,
              (olvista::QUICTransferRequest::Content{cm::DragTransferRequest{"d1", 3, false, 2}}));

    struct Case {
        ControlMessage message;
        Target target;
        std::string identifier;
        std::int64_t itemIndex;
    };
    // With the cancel flag set a drag request becomes a Cancellation for its session and item; the
    // other cancellations name their request with item index 0.
    const Case withdrawals[] = {
        {ControlMessage::make<Kind::dragTransferRequest>({"d1", 3, true, 0}), Target::drag, "d1", 3},
        {ControlMessage::make<Kind::cancelClipboardRequest>({"c1"}), Target::clipboard, "c1", 0},
        {ControlMessage::make<Kind::cancelScreenshotCapture>({"s1"}), Target::screenshot, "s1", 0},
        {ControlMessage::make<Kind::cancelSharedClipboardFetch>({"f1"}), Target::sharedClipboard, "f1", 0},
    };
    for (const auto& c : withdrawals) {
        SCOPED_TRACE(std::string(olvista::rawValue(c.message.kind())));
        const auto read = QUICFeatureMessage::read(c.message);
        const auto* cancellation = std::get_if<QUICFeatureMessage::Cancellation>(&read.fields);
        ASSERT_NE(cancellation, nullptr);
        EXPECT_EQ(cancellation->target, c.target);
        EXPECT_EQ(cancellation->identifier, c.identifier);
        EXPECT_EQ(cancellation->itemIndex, c.itemIndex);
    }
}

TEST(QUICFeatureMessageRead, OnlyACompletedStatusCompletesAResult) {
    struct Case {
        ControlMessage message;
        Target target;
        bool isCompleted;
    };
    // Unavailable, cancelled and failed statuses all read as not completed.
    const Case cases[] = {
        {clipboardResult("r1", true), Target::clipboard, true},
        {ControlMessage::make<Kind::clipboardResult>({"r1", cm::ClipboardResult::Status::unavailable}),
         Target::clipboard, false},
        {screenshotResult("r1", true), Target::screenshot, true},
        {ControlMessage::make<Kind::screenshotCaptureResult>(
             {"r1", olvista::ScreenshotCaptureStatus::cancelled, 0, 0}),
         Target::screenshot, false},
        {ControlMessage::make<Kind::sharedClipboardFetchResult>(
             {"r1", olvista::SharedClipboardFetchStatus::completed}),
         Target::sharedClipboard, true},
        {ControlMessage::make<Kind::sharedClipboardFetchResult>(
             {"r1", olvista::SharedClipboardFetchStatus::failed}),
         Target::sharedClipboard, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(olvista::rawValue(c.message.kind())) + (c.isCompleted ? " completed" : ""));
        const auto read = QUICFeatureMessage::read(c.message);
        const auto* result = std::get_if<QUICFeatureMessage::Result>(&read.fields);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->target, c.target);
        EXPECT_EQ(result->requestIdentifier, "r1");
        EXPECT_EQ(result->isCompleted, c.isCompleted);
    }
}

TEST(QUICFeatureMessageRead, ChunksCarryTheirOfferContentAndShape) {
    using Offer = olvista::QUICTransferOffer;
    struct Case {
        ControlMessage message;
        Offer::Content content;
    };
    // Chunk 1 of 2 of a 300,000-byte total holds 37,856 bytes, the remainder after a first chunk
    // of 262,144, so each message passes its wire check before it is read.
    const Case cases[] = {
        {ControlMessage::make<Kind::clipboardTransfer>(
             {"c1", cm::ClipboardContentType::png, 300'000, 1, 2, patternBytes(37'856)}),
         Offer::Clipboard{"c1", cm::ClipboardContentType::png}},
        {ControlMessage::make<Kind::dragTransfer>({"d1", 4, 300'000, 1, 2, patternBytes(37'856)}),
         Offer::Drag{"d1", 4}},
        {ControlMessage::make<Kind::screenshotTransfer>(
             {"s1", olvista::ScreenshotImageFormat::heic, 300'000, 1, 2, patternBytes(37'856)}),
         Offer::Screenshot{"s1", olvista::ScreenshotImageFormat::heic}},
        {ControlMessage::make<Kind::sharedClipboardTransfer>({"f1", 300'000, 1, 2, patternBytes(37'856)}),
         Offer::SharedClipboard{"f1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(olvista::rawValue(c.message.kind())));
        ASSERT_NO_THROW(c.message.validateForWire(false));
        const auto read = QUICFeatureMessage::read(c.message);
        const auto* chunk = std::get_if<QUICFeatureMessage::Chunk>(&read.fields);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->content, c.content);
        EXPECT_EQ(chunk->totalByteCount, 300'000);
        EXPECT_EQ(chunk->chunkIndex, 1);
        EXPECT_EQ(chunk->chunkCount, 2);
        EXPECT_EQ(chunk->data, patternBytes(37'856));
    }
}

TEST(QUICFeatureMessageRead, DragBookkeepingKeepsTheFamilysItemsAndEverythingElseIsOther) {
    const auto items = std::vector{dragItem(0, 5), dragItem(1, 6, Adapter::DragItem::Kind::url)};
    // A resumed session reads as a DragSession just like a beginning one, keeping phase and items.
    const auto session = QUICFeatureMessage::read(dragSession("d1", SessionPhase::resumed, items));
    const auto* began = std::get_if<QUICFeatureMessage::DragSession>(&session.fields);
    ASSERT_NE(began, nullptr);
    EXPECT_EQ(began->sessionIdentifier, "d1");
    EXPECT_EQ(began->phase, SessionPhase::resumed);
    EXPECT_EQ(began->items, items);

    const auto result = QUICFeatureMessage::read(dragSessionResult("d1", false, true));
    const auto* ended = std::get_if<QUICFeatureMessage::DragSessionResult>(&result.fields);
    ASSERT_NE(ended, nullptr);
    EXPECT_FALSE(ended->accepted);
    EXPECT_TRUE(ended->isFinal);

    const auto changed =
        QUICFeatureMessage::read(ControlMessage::make<Kind::dragSourceChanged>(dragSource("h1", items)));
    const auto* source = std::get_if<QUICFeatureMessage::DragSource>(&changed.fields);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->sessionIdentifier, "h1");
    EXPECT_EQ(source->items, items);

    const auto request = QUICFeatureMessage::read(dragSourceRequest("q1", RequestPhase::retain, "h1"));
    const auto* asked = std::get_if<QUICFeatureMessage::DragSourceRequest>(&request.fields);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->phase, RequestPhase::retain);
    EXPECT_EQ(asked->sourceSessionIdentifier, std::optional<std::string>("h1"));

    // A response with a source carries its items; one without has no source.
    for (const auto& [response, hasSource] :
         {std::pair{dragSourceResponse("q1", dragSource("h1", items)), true},
          std::pair{dragSourceResponse("q1", std::nullopt), false}}) {
        const auto read = QUICFeatureMessage::read(response);
        const auto* answered = std::get_if<QUICFeatureMessage::DragSourceResponse>(&read.fields);
        ASSERT_NE(answered, nullptr);
        EXPECT_EQ(answered->requestIdentifier, "q1");
        ASSERT_EQ(answered->source.has_value(), hasSource);
        if (hasSource) {
            EXPECT_EQ(answered->source->items, items);
        }
    }

    // Ping, a shared clipboard offer and a drag transfer status fit none of the feature cases and
    // read as Other.
    for (const auto& other :
         {ControlMessage::make<Kind::ping>({1}),
          ControlMessage::make<Kind::sharedClipboardOffer>(samples::sharedClipboardOffer()),
          ControlMessage::make<Kind::dragTransferStatus>({"d1", 0, cm::DragTransferStatus::State::active})}) {
        SCOPED_TRACE(std::string(olvista::rawValue(other.kind())));
        EXPECT_TRUE(
            std::holds_alternative<QUICFeatureMessage::Other>(QUICFeatureMessage::read(other).fields));
    }
}

}  // namespace
}  // namespace kestrand::testing

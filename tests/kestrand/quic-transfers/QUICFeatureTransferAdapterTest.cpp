#include <gtest/gtest.h>

#include <deque>
#include <unordered_set>

#include "kestrand/locked-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transfers/QUICFeatureTransferAdapter.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "tests/kestrand/quic-transfers/BackToBackTransfers.hpp"

namespace kestrand {

// The adapter's seam for tests: read the feature fields from the test, not from the payload.
struct QUICFeatureTransferAdapterTesting {
    using Reader = std::function<QUICFeatureMessage(const olvista::ControlMessage&)>;
    static void useReader(QUICFeatureTransferAdapter& adapter, Reader reader) {
        adapter.readMessage_ = std::move(reader);
        adapter.validateMessage_ = [](const olvista::ControlMessage&) {};
    }
    static void setOnControl(QUICFeatureTransferAdapter& adapter,
                             QUICFeatureTransferAdapter::ControlHandler handler) {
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
    static void markActive(QUICFeatureTransferAdapter& adapter, const std::string& session) {
        adapter.activeDragSessions_.insert(session);
    }
    static void lease(QUICFeatureTransferAdapter& adapter, const std::string& request,
                      const std::string& session) {
        adapter.sourceRequests_.insert(request);
        adapter.sourceLeases_[request] = session;
    }
    static std::size_t tableSizes(const QUICFeatureTransferAdapter& adapter) {
        return adapter.operations_.size() + adapter.intents_.size() + adapter.manifests_.size() +
               adapter.manifestOrder_.size() + adapter.activeDragSessions_.size() +
               adapter.sourceRequests_.size() + adapter.sourceLeases_.size() + adapter.requestWaiters_.size();
    }
    // Registers an operation without the request's own validation, as a peer's bad values would.
    static void insert(QUICFeatureTransferAdapter& adapter, const olvista::UUID& identifier,
                       QUICFeatureTransferAdapter::Operation operation) {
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
using Fields = QUICFeatureMessage;
using Kind = olvista::ControlMessageKind;
using olvista::ControlMessage;
using olvista::QUICControlMessage;
namespace records = olvista::transfer_records;

constexpr std::uint64_t transferGeneration = 7;

template <Kind K>
ControlMessage placeholder() {
    return ControlMessage::make<K>(olvista::UnsupportedPayload{});
}

olvista::QUICTransferDragItem dragItem(
    std::int64_t index, std::int64_t byteCount,
    olvista::QUICTransferDragItem::Kind kind = olvista::QUICTransferDragItem::Kind::file) {
    olvista::QUICTransferDragItem item;
    item.index = index;
    item.kind = kind;
    item.name = "item" + std::to_string(index);
    item.typeIdentifier = "public.data";
    item.byteCount = byteCount;
    return item;
}

// One adapter over one end of the back-to-back connections. The test names the fields of each
// feature message it sends or delivers; forwarded control messages carry their fields along.
struct AdapterSide {
    std::shared_ptr<Adapter> adapter;
    std::deque<Fields> nextFields;
    std::optional<Fields> lastRead;
    std::vector<ControlMessage> sentControl;
    std::vector<ControlMessage> dispatched;
    std::vector<ControlMessage> handedOn;
    std::vector<std::exception_ptr> errors;
    AdapterSide* peer = nullptr;
};

asio::awaitable<void> deliverToAdapter(AdapterSide* side, QUICControlMessage message) {
    auto receiving = side->adapter->receive(std::move(message), transferGeneration);
    auto result = co_await std::move(receiving);
    if (result) {
        side->dispatched.push_back(*result);
    }
}

asio::awaitable<void> sendThroughTransport(AdapterSide* side, std::vector<ControlMessage> messages, bool) {
    for (auto& message : messages) {
        side->sentControl.push_back(message);
        if (side->peer && side->lastRead) {
            side->peer->nextFields.push_back(*side->lastRead);
        }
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

asio::awaitable<void> finishInbound(std::weak_ptr<Adapter> weak, olvista::QUICTransferOffer offer) {
    if (auto adapter = weak.lock()) {
        auto finishing = adapter->inboundTransferFinished(offer.operationIdentifier());
        co_await std::move(finishing);
    }
}

class AdapterPair : public BackToBackTransfers {
protected:
    AdapterPair() {
        attach(clientSide, client);
        attach(hostSide, host);
        clientSide.peer = &hostSide;
        hostSide.peer = &clientSide;
    }

    void attach(AdapterSide& side, TransferSide& transfer) {
        auto* t = &transfer;
        side.adapter =
            Adapter::make(transfer.connection, transfer.role, generation, [t] { return t->current; });
        auto* s = &side;
        AdapterTesting::useReader(*side.adapter, [s](const ControlMessage&) {
            if (s->nextFields.empty()) {
                s->lastRead = Fields{Fields::Other{}};
            } else {
                s->lastRead = s->nextFields.front();
                s->nextFields.pop_front();
            }
            return *s->lastRead;
        });
        AdapterTesting::setOnControl(*side.adapter,
                                     [s](ControlMessage message) { return recordHandedOn(s, message); });
        transfer.deliver = [s](QUICControlMessage message) {
            return deliverToAdapter(s, std::move(message));
        };
    }

    // Handlers on both connections; a finished inbound transfer is reported to the adapter.
    void installAdapterHandlers() {
        installHandlers();
        for (const auto& pair : {std::pair{&client, &clientSide}, std::pair{&host, &hostSide}}) {
            TransferSide* transfer = pair.first;
            AdapterSide* side = pair.second;
            auto handlers = recordingHandlers(transfer);
            // Weakly: the adapter holds the connection, which holds these handlers.
            std::weak_ptr<Adapter> adapter = side->adapter;
            handlers.onFinished = [transfer, adapter](olvista::QUICTransferOffer offer) {
                transfer->finished.push_back(offer);
                return finishInbound(adapter, offer);
            };
            QUICTransferConnectionTesting::installHandlers(*transfer->connection, handlers);
        }
    }

    std::shared_ptr<Launched<void>> send(AdapterSide& side, ControlMessage message, Fields fields) {
        side.nextFields.push_back(std::move(fields));
        auto* s = &side;
        Adapter::SendImplementation transport = [s](std::vector<ControlMessage> messages, bool waits) {
            return sendThroughTransport(s, std::move(messages), waits);
        };
        return run(side.adapter->send(std::move(message), generation, transport, true));
    }

    std::shared_ptr<Launched<std::optional<ControlMessage>>> receive(
        AdapterSide& side, QUICControlMessage message, std::optional<Fields> fields = std::nullopt) {
        if (fields) {
            side.nextFields.push_back(std::move(*fields));
        }
        return run(side.adapter->receive(std::move(message), generation));
    }

    static Fields clipboardRequest(std::string identifier, records::ClipboardRequest::Direction direction) {
        return Fields{Fields::Request{records::ClipboardRequest{std::move(identifier), direction}}};
    }
    static Fields clipboardChunk(std::string identifier, std::int64_t total, std::int64_t index,
                                 std::int64_t count, std::vector<std::uint8_t> data) {
        return Fields{Fields::Chunk{olvista::QUICTransferOffer::Clipboard{
                                        std::move(identifier), records::ClipboardContentType::plainText},
                                    total, index, count, std::move(data)}};
    }
    static Fields result(Fields::Target target, std::string identifier, bool completed) {
        return Fields{Fields::Result{target, std::move(identifier), completed}};
    }
    static Fields dragSession(std::string session, Fields::DragSession::Phase phase,
                              std::vector<olvista::QUICTransferDragItem> items) {
        return Fields{Fields::DragSession{std::move(session), phase, std::move(items)}};
    }

    // The client asks for the host's clipboard through its adapter.
    void clientRequestsClipboard(std::string identifier) {
        auto sent = send(clientSide, placeholder<Kind::clipboardRequest>(),
                         clipboardRequest(identifier, records::ClipboardRequest::Direction::toClient));
        ASSERT_TRUE(sent->done);
        ASSERT_FALSE(sent->error);
    }

    AdapterSide clientSide;
    AdapterSide hostSide;
};

// --- Production behaviour: no handler set on the transfer connection.

TEST_F(AdapterPair, FeatureDataAsPlainControlIsRefused) {
    for (const auto& message :
         {placeholder<Kind::clipboardRequest>(), placeholder<Kind::cancelClipboardRequest>(),
          placeholder<Kind::clipboardTransfer>(), placeholder<Kind::dragTransferRequest>(),
          placeholder<Kind::dragTransfer>(), placeholder<Kind::screenshotCaptureRequest>(),
          placeholder<Kind::cancelScreenshotCapture>(), placeholder<Kind::screenshotTransfer>(),
          placeholder<Kind::sharedClipboardFetch>(), placeholder<Kind::cancelSharedClipboardFetch>(),
          placeholder<Kind::sharedClipboardTransfer>()}) {
        SCOPED_TRACE(std::string(olvista::rawValue(message.kind())));
        auto received = receive(hostSide, QUICControlMessage{message});
        EXPECT_EQ(codeOf<AppError>(received->error), AppError::Code::unsupportedMessage);
    }
    auto media =
        receive(hostSide, QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{1}});
    EXPECT_EQ(codeOf<AppError>(media->error), AppError::Code::unsupportedMessage);
}

TEST_F(AdapterPair, WithoutHandlersRequestsFailAndLeaveNothingWhileResultsAndDragMessagesPass) {
    auto& adapter = *hostSide.adapter;
    const auto request = olvista::QUICTransferRequest(
        uuidOf(1), records::ClipboardRequest{"c1", records::ClipboardRequest::Direction::toClient});
    auto refused = receive(hostSide, QUICControlMessage{request});
    EXPECT_EQ(codeOf<ConnectionError>(refused->error), ConnectionError::Code::handlersNotInstalled);
    EXPECT_EQ(AdapterTesting::operationCount(adapter), 0u);
    EXPECT_NO_THROW(adapter.registerRequest(request, olvista::QUICStreamOpener::client));
    ASSERT_TRUE(adapter.removeOperation(uuidOf(1)));

    auto fetch = send(hostSide, placeholder<Kind::sharedClipboardFetch>(),
                      Fields{Fields::Request{records::SharedClipboardFetch{"s1", "o1", 0, "public.text"}}});
    EXPECT_EQ(codeOf<ConnectionError>(fetch->error), ConnectionError::Code::handlersNotInstalled);
    EXPECT_EQ(AdapterTesting::intentCount(adapter), 0u);

    // A result without an operation is consumed and dropped.
    auto dropped = receive(hostSide, QUICControlMessage{placeholder<Kind::clipboardResult>()},
                           result(Fields::Target::clipboard, "c1", true));
    ASSERT_TRUE(dropped->value);
    EXPECT_FALSE(*dropped->value);

    auto ping = receive(hostSide, QUICControlMessage{ControlMessage::make<Kind::ping>({3})});
    ASSERT_TRUE(ping->value && *ping->value);
    EXPECT_EQ((*ping->value)->kind(), Kind::ping);

    auto began = receive(hostSide, QUICControlMessage{placeholder<Kind::dragSession>()},
                         dragSession("d1", Fields::DragSession::Phase::began, {dragItem(0, 10)}));
    ASSERT_TRUE(began->value && *began->value);
    const auto* manifest = AdapterTesting::manifest(adapter, "d1");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->sender, olvista::QUICStreamOpener::client);
}

TEST_F(AdapterPair, CloseEmptiesEveryTableFailsWaitersClosesTheConnectionAndLeavesNoTask) {
    // A waiter exists only on the client side: for a non-file item of its own manifest.
    auto& adapter = *clientSide.adapter;
    adapter.recordManifest("d1", olvista::QUICStreamOpener::client,
                           {dragItem(0, 10, olvista::QUICTransferDragItem::Kind::text)});
    auto waiting = run(adapter.operationIdentifier(Intent::drag("d1", 0)));
    EXPECT_FALSE(waiting->done);
    auto closed = run(adapter.close());
    auto again = run(adapter.close());
    EXPECT_TRUE(closed->done);
    EXPECT_TRUE(again->done);
    ASSERT_TRUE(waiting->done);
    EXPECT_TRUE(isCancelled(waiting->error));
    EXPECT_EQ(AdapterTesting::tableSizes(adapter), 0u);
    EXPECT_TRUE(client.connection->isClosed());
    EXPECT_EQ(QUICTransferConnectionTesting::taskCount(*client.connection), 0u);
    auto afterClose = receive(clientSide, QUICControlMessage{ControlMessage::make<Kind::ping>({1})});
    EXPECT_EQ(codeOf<AppError>(afterClose->error), AppError::Code::staleGeneration);
    auto sendAfterClose = send(clientSide, ControlMessage::make<Kind::ping>({1}), Fields{Fields::Other{}});
    EXPECT_EQ(codeOf<AppError>(sendAfterClose->error), AppError::Code::staleGeneration);
}

TEST_F(AdapterPair, AStaleGenerationIsRefusedBeforeAnything) {
    hostSide.nextFields.push_back(Fields{Fields::Other{}});
    auto sent = run(hostSide.adapter->send(
        ControlMessage::make<Kind::ping>({1}), generation + 1,
        [](std::vector<ControlMessage>, bool) -> asio::awaitable<void> { co_return; }, true));
    EXPECT_EQ(codeOf<AppError>(sent->error), AppError::Code::staleGeneration);
    EXPECT_EQ(hostSide.nextFields.size(), 1u);  // not even read
}

// --- Registration, directions and limits.

TEST_F(AdapterPair, OpenersFollowTheRequestAndTheHostMayNotAskForClipboardsOrScreenshots) {
    auto& adapter = *hostSide.adapter;
    using Direction = records::ClipboardRequest::Direction;
    const auto client = olvista::QUICStreamOpener::client;
    const auto host = olvista::QUICStreamOpener::host;
    struct Case {
        olvista::QUICTransferRequest::Content content;
        olvista::QUICStreamOpener sender;
        olvista::QUICStreamOpener opener;
    };
    const Case cases[] = {
        {records::ClipboardRequest{"c1", Direction::toHost}, client, client},
        {records::ClipboardRequest{"c2", Direction::toClient}, client, host},
        {records::ScreenshotCaptureRequest{"s1", records::ScreenshotDisplay{},
                                           records::ScreenshotImageFormat::png, false},
         client, host},
        {records::SharedClipboardFetch{"f1", "o1", 0, "public.text"}, client, host},
        {records::SharedClipboardFetch{"f2", "o1", 0, "public.text"}, host, client},
    };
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
        try {
            adapter.registerRequest(olvista::QUICTransferRequest(uuidOf(next++), content), host);
            ADD_FAILURE() << "registered";
        } catch (const AppError& error) {
            EXPECT_EQ(error.code, AppError::Code::invalidDirection);
        }
    }
    auto clipboard =
        send(hostSide, placeholder<Kind::clipboardRequest>(), clipboardRequest("c4", Direction::toClient));
    EXPECT_EQ(codeOf<AppError>(clipboard->error), AppError::Code::invalidDirection);
    auto screenshot =
        send(hostSide, placeholder<Kind::screenshotCaptureRequest>(),
             Fields{Fields::Request{records::ScreenshotCaptureRequest{
                 "s3", records::ScreenshotDisplay{}, records::ScreenshotImageFormat::png, false}}});
    EXPECT_EQ(codeOf<AppError>(screenshot->error), AppError::Code::invalidDirection);
    EXPECT_EQ(AdapterTesting::operationCount(adapter), 5u);
}

TEST_F(AdapterPair, SixteenOperationsAtMostAndARepeatedIntentOrIdentifierIsRefused) {
    auto& adapter = *hostSide.adapter;
    const auto fetch = [](int i) {
        return records::SharedClipboardFetch{"f" + std::to_string(i), "o", 0, "public.text"};
    };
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
    ASSERT_TRUE(adapter.removeOperation(uuidOf(1)));
    EXPECT_NO_THROW(adapter.registerRequest(olvista::QUICTransferRequest(uuidOf(100), fetch(16)),
                                            olvista::QUICStreamOpener::client));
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
    for (int i = 0; i < 16; ++i) {
        adapter.recordManifest("m" + std::to_string(i), peer, {dragItem(0, 1)});
    }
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
        adapter.recordManifest("m5", olvista::QUICStreamOpener::host, {dragItem(0, 1)});
        ADD_FAILURE() << "replaced by the other side";
    } catch (const AuthError& error) {
        EXPECT_EQ(error.code, AuthError::Code::invalidDragItem);
    }
    EXPECT_EQ(AdapterTesting::manifest(adapter, "m5")->sender, peer);
}

TEST_F(AdapterPair, ManifestsFailWhenAllSixteenAreHeld) {
    auto& adapter = *hostSide.adapter;
    for (int i = 0; i < 16; ++i) {
        const auto session = "m" + std::to_string(i);
        adapter.recordManifest(session, olvista::QUICStreamOpener::client, {dragItem(0, 1)});
        AdapterTesting::markActive(adapter, session);
    }
    try {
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
    EXPECT_EQ(adapter.expectedDragItem(drag(1), olvista::QUICStreamOpener::host), dragItem(1, 6));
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
    EXPECT_EQ(
        adapter.expectedDragItem(records::ClipboardRequest{"d", records::ClipboardRequest::Direction::toHost},
                                 olvista::QUICStreamOpener::client),
        std::nullopt);
}

// --- Through the handler seam, two adapters back to back.

TEST_F(AdapterPair, AClipboardOf200000BytesTravelsAndItsResultEndsTheOperationOnBothSides) {
    installAdapterHandlers();
    clientRequestsClipboard("c1");
    ASSERT_EQ(host.requests.size(), 1u);
    const auto hostOperation = AdapterTesting::operation(*hostSide.adapter, Intent::clipboard("c1"));
    ASSERT_NE(hostOperation, nullptr);
    EXPECT_EQ(hostOperation->opener, olvista::QUICStreamOpener::host);

    const auto data = patternBytes(200'000, 3);
    auto chunk =
        send(hostSide, placeholder<Kind::clipboardTransfer>(), clipboardChunk("c1", 200'000, 0, 1, data));
    ASSERT_FALSE(chunk->error);
    EXPECT_EQ(client.received, data);
    EXPECT_EQ(client.chunkCount, 4u);  // 3 x 65,536 + 3,392
    EXPECT_TRUE(AdapterTesting::operation(*hostSide.adapter, Intent::clipboard("c1"))->finished);

    auto completed =
        send(hostSide, placeholder<Kind::clipboardResult>(), result(Fields::Target::clipboard, "c1", true));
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
    auto early = receive(clientSide, QUICControlMessage{placeholder<Kind::clipboardResult>()},
                         result(Fields::Target::clipboard, "c1", true));
    ASSERT_TRUE(early->value);
    EXPECT_FALSE(*early->value);
    auto second = receive(clientSide, QUICControlMessage{placeholder<Kind::clipboardResult>()},
                          result(Fields::Target::clipboard, "c1", true));
    EXPECT_EQ(codeOf<ConnectionError>(second->error), ConnectionError::Code::invalidChunk);
    EXPECT_EQ(AdapterTesting::operationCount(*clientSide.adapter), 1u);

    auto chunk = send(hostSide, placeholder<Kind::clipboardTransfer>(),
                      clipboardChunk("c1", 10, 0, 1, patternBytes(10)));
    ASSERT_FALSE(chunk->error);
    ASSERT_EQ(client.finished.size(), 1u);
    ASSERT_EQ(clientSide.handedOn.size(), 1u);
    EXPECT_EQ(clientSide.handedOn.front().kind(), Kind::clipboardResult);
    // The operation no longer takes one of the sixteen places.
    EXPECT_EQ(AdapterTesting::operationCount(*clientSide.adapter), 0u);
}

TEST_F(AdapterPair, AResumedDragOffersOnlyTheRemainderOfTheItem) {
    installAdapterHandlers();
    auto began = send(clientSide, placeholder<Kind::dragSession>(),
                      dragSession("d1", Fields::DragSession::Phase::began, {dragItem(0, 600'000)}));
    ASSERT_FALSE(began->error);
    ASSERT_NE(AdapterTesting::manifest(*hostSide.adapter, "d1"), nullptr);
    auto requested = send(hostSide, placeholder<Kind::dragTransferRequest>(),
                          Fields{Fields::Request{records::DragTransferRequest{"d1", 0, false, 2}}});
    ASSERT_FALSE(requested->error);
    const auto* operation = AdapterTesting::operation(*clientSide.adapter, Intent::drag("d1", 0));
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->nextSendChunk, 2);
    EXPECT_EQ(operation->nextReceiveChunk, 2);
    EXPECT_EQ(operation->opener, olvista::QUICStreamOpener::client);

    const auto data = patternBytes(75'712, 5);
    auto wrongIndex =
        send(clientSide, placeholder<Kind::dragTransfer>(),
             Fields{Fields::Chunk{olvista::QUICTransferOffer::Drag{"d1", 0}, 600'000, 0, 3, data}});
    EXPECT_EQ(codeOf<ConnectionError>(wrongIndex->error), ConnectionError::Code::invalidChunk);
    auto chunk = send(clientSide, placeholder<Kind::dragTransfer>(),
                      Fields{Fields::Chunk{olvista::QUICTransferOffer::Drag{"d1", 0}, 600'000, 2, 3, data}});
    ASSERT_FALSE(chunk->error);
    ASSERT_EQ(host.finished.size(), 1u);
    EXPECT_EQ(host.finished.front().totalByteCount(), 75'712u);
    EXPECT_EQ(host.received, data);
    EXPECT_EQ(AdapterTesting::operation(*clientSide.adapter, Intent::drag("d1", 0)), nullptr);
}

TEST_F(AdapterPair, ChunksAreCheckedAgainstTheOperationsProgressBeforeAnythingIsSent) {
    installAdapterHandlers();
    clientRequestsClipboard("c1");
    struct Case {
        const char* name;
        std::int64_t total, index, count, size;
    };
    const Case refused[] = {
        {"wrong index", 10, 1, 2, 5},
        {"past the total", 10, 0, 2, 11},
        {"last chunk short", 10, 0, 1, 9},
        {"negative total", -1, 0, 1, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto chunk = send(
            hostSide, placeholder<Kind::clipboardTransfer>(),
            clipboardChunk("c1", c.total, c.index, c.count, patternBytes(static_cast<std::size_t>(c.size))));
        EXPECT_EQ(codeOf<ConnectionError>(chunk->error), ConnectionError::Code::invalidChunk);
        EXPECT_FALSE(AdapterTesting::operation(*hostSide.adapter, Intent::clipboard("c1"))->offer);
    }
    ASSERT_FALSE(send(hostSide, placeholder<Kind::clipboardTransfer>(),
                      clipboardChunk("c1", 10, 0, 2, patternBytes(4)))
                     ->error);
    auto otherCount = send(hostSide, placeholder<Kind::clipboardTransfer>(),
                           clipboardChunk("c1", 10, 1, 3, patternBytes(6)));
    EXPECT_EQ(codeOf<ConnectionError>(otherCount->error), ConnectionError::Code::invalidChunk);
    auto otherTotal = send(hostSide, placeholder<Kind::clipboardTransfer>(),
                           clipboardChunk("c1", 12, 1, 2, patternBytes(8)));
    EXPECT_EQ(codeOf<AuthError>(otherTotal->error), AuthError::Code::offerMismatch);
    // The data the client requested is the host's to send, never the client's.
    auto fromRequester = send(clientSide, placeholder<Kind::clipboardTransfer>(),
                              clipboardChunk("c1", 10, 0, 1, patternBytes(10)));
    EXPECT_TRUE(fromRequester->error);
    ASSERT_FALSE(send(hostSide, placeholder<Kind::clipboardTransfer>(),
                      clipboardChunk("c1", 10, 1, 2, patternBytes(6)))
                     ->error);
    EXPECT_EQ(client.received.size(), 10u);
}

// The start index of a drag request comes from the peer and the total from the local feature code:
// the offset arithmetic is checked, and a total below the skipped bytes is no chunk at all.
TEST_F(AdapterPair, ATotalTheOffsetArithmeticCannotHoldIsAnInvalidChunk) {
    auto& adapter = *clientSide.adapter;
    const auto identifier = uuidOf(9);
    adapter.registerRequest(
        olvista::QUICTransferRequest(identifier, records::DragTransferRequest{"d1", 0, false, 32'767}),
        olvista::QUICStreamOpener::host);
    for (const std::int64_t total :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{32'767} * 262'144 - 1}) {
        SCOPED_TRACE(total);
        auto chunk =
            run(adapter.sendTransferChunk(Intent::drag("d1", 0), olvista::QUICTransferOffer::Drag{"d1", 0},
                                          total, 32'767, 32'768, patternBytes(1)));
        EXPECT_EQ(codeOf<ConnectionError>(chunk->error), ConnectionError::Code::invalidChunk);
        const auto* operation = AdapterTesting::operation(adapter, Intent::drag("d1", 0));
        ASSERT_NE(operation, nullptr);
        EXPECT_FALSE(operation->offer);
    }
}

TEST_F(AdapterPair, AResultEndsItsOperationAndAFailedOneAlsoCancelsTheTransfer) {
    installAdapterHandlers();
    const auto screenshot = [](std::string identifier) {
        return Fields{Fields::Request{
            records::ScreenshotCaptureRequest{std::move(identifier), records::ScreenshotDisplay{},
                                              records::ScreenshotImageFormat::png, false}}};
    };
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed);
        const std::string identifier = completed ? "s-ok" : "s-failed";
        host.cancelled.clear();
        client.cancelled.clear();
        ASSERT_FALSE(
            send(clientSide, placeholder<Kind::screenshotCaptureRequest>(), screenshot(identifier))->error);
        ASSERT_NE(AdapterTesting::operation(*hostSide.adapter, Intent::screenshot(identifier)), nullptr);
        const auto sentBefore = hostSide.sentControl.size();
        auto sent = send(hostSide, placeholder<Kind::screenshotCaptureResult>(),
                         result(Fields::Target::screenshot, identifier, completed));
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
    ASSERT_FALSE(
        send(hostSide, placeholder<Kind::clipboardResult>(), result(Fields::Target::clipboard, "none", true))
            ->error);
    EXPECT_EQ(hostSide.sentControl.size(), sentBefore);
}

// Where each outgoing kind goes when nothing is registered for it.
TEST_F(AdapterPair, EachOutgoingKindTakesItsOwnRoad) {
    installAdapterHandlers();
    using Direction = records::ClipboardRequest::Direction;
    struct Case {
        ControlMessage message;
        Fields fields;
        bool sentAsControl;
        bool usesTransferConnection;
    };
    const std::vector<Case> cases = {
        {placeholder<Kind::clipboardRequest>(), clipboardRequest("c1", Direction::toHost), false, true},
        {placeholder<Kind::cancelClipboardRequest>(),
         Fields{Fields::Cancellation{Fields::Target::clipboard, "c1", 0}}, false, true},
        {placeholder<Kind::clipboardResult>(), result(Fields::Target::clipboard, "c9", false), false, false},
        {placeholder<Kind::sharedClipboardFetch>(),
         Fields{Fields::Request{records::SharedClipboardFetch{"f1", "o", 0, "t"}}}, false, true},
        {placeholder<Kind::cancelSharedClipboardFetch>(),
         Fields{Fields::Cancellation{Fields::Target::sharedClipboard, "f1", 0}}, false, true},
        {placeholder<Kind::dragSession>(),
         dragSession("d1", Fields::DragSession::Phase::began, {dragItem(0, 1)}), true, false},
        {placeholder<Kind::dragSessionResult>(), Fields{Fields::DragSessionResult{"d1", true, false}}, true,
         false},
        {placeholder<Kind::dragSourceChanged>(), Fields{Fields::DragSource{"d2", {dragItem(0, 1)}}}, true,
         false},
        {placeholder<Kind::dragSourceRequest>(),
         Fields{
             Fields::DragSourceRequest{"q1", Fields::DragSourceRequest::Phase::capture, std::string("d2")}},
         true, false},
        {placeholder<Kind::dragSourceResponse>(), Fields{Fields::DragSourceResponse{"q1", std::nullopt}},
         true, false},
        {placeholder<Kind::dragTransferRequest>(),
         Fields{Fields::Cancellation{Fields::Target::drag, "d1", 0}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(olvista::rawValue(c.message.kind())));
        const auto controlBefore = clientSide.sentControl.size();
        const auto transferBefore = client.sent.size();
        auto sent = send(clientSide, c.message, c.fields);
        EXPECT_FALSE(sent->error);
        EXPECT_EQ(clientSide.sentControl.size(), controlBefore + (c.sentAsControl ? 1 : 0));
        EXPECT_EQ(client.sent.size() > transferBefore, c.usesTransferConnection);
    }
    // Chunks of all four families need an operation this side opens.
    for (const auto& chunk :
         {clipboardChunk("zz", 1, 0, 1, {1}),
          Fields{Fields::Chunk{olvista::QUICTransferOffer::SharedClipboard{"zz"}, 1, 0, 1, {1}}}}) {
        auto sent = send(clientSide, placeholder<Kind::clipboardTransfer>(), chunk);
        EXPECT_EQ(codeOf<ConnectionError>(sent->error), ConnectionError::Code::operationNotRegistered);
    }
}

}  // namespace
}  // namespace testing
}  // namespace kestrand

namespace kestrand::testing {
namespace {

TEST_F(AdapterPair, OnlyAClientMayWaitForAnOperationAndACancelledWaitLeavesANewerWaiterAlone) {
    const auto text = olvista::QUICTransferDragItem::Kind::text;
    hostSide.adapter->recordManifest("d", olvista::QUICStreamOpener::host, {dragItem(0, 1, text)});
    auto onHost = run(hostSide.adapter->operationIdentifier(Intent::drag("d", 0)));
    EXPECT_EQ(codeOf<ConnectionError>(onHost->error), ConnectionError::Code::operationNotRegistered);

    auto& adapter = *clientSide.adapter;
    adapter.recordManifest("d", olvista::QUICStreamOpener::client, {dragItem(0, 1, text), dragItem(1, 1)});
    auto fileItem = run(adapter.operationIdentifier(Intent::drag("d", 1)));
    EXPECT_EQ(codeOf<ConnectionError>(fileItem->error), ConnectionError::Code::operationNotRegistered);

    auto first = run(adapter.operationIdentifier(Intent::drag("d", 0)));
    auto second = run(adapter.operationIdentifier(Intent::drag("d", 0)));
    EXPECT_EQ(codeOf<ConnectionError>(second->error), ConnectionError::Code::operationNotRegistered);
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
    auto cancelled = run(adapter.cancel(Intent::drag("d", 0)));
    EXPECT_TRUE(cancelled->done);
    ASSERT_TRUE(third->done);
    EXPECT_TRUE(isCancelled(third->error));
}

}  // namespace
}  // namespace kestrand::testing

namespace kestrand::testing {
namespace {

asio::awaitable<void> parkedTransport(std::shared_ptr<platform::Waiter<void>> gate,
                                      std::vector<ControlMessage>, bool) {
    co_await gate->wait();
}

TEST_F(AdapterPair, ACloseDuringASendThatThenSucceedsMakesTheSendStale) {
    auto gate = platform::Waiter<void>::make();
    hostSide.nextFields.push_back(Fields{Fields::DragSessionResult{"d1", true, false}});
    auto sent = run(hostSide.adapter->send(
        placeholder<Kind::dragSessionResult>(), generation,
        [gate](std::vector<ControlMessage> messages, bool waits) {
            return parkedTransport(gate, std::move(messages), waits);
        },
        true));
    EXPECT_FALSE(sent->done);
    auto closed = run(hostSide.adapter->close());
    EXPECT_TRUE(closed->done);
    gate->resume();
    settle(context);
    ASSERT_TRUE(sent->done);
    EXPECT_EQ(codeOf<AppError>(sent->error), AppError::Code::staleGeneration);
}

TEST_F(AdapterPair, DragMessagesKeepSessionsSourceRequestsAndLeases) {
    auto& adapter = *hostSide.adapter;
    const auto peer = olvista::QUICStreamOpener::client;
    using SessionPhase = Fields::DragSession::Phase;
    using RequestPhase = Fields::DragSourceRequest::Phase;
    const auto record = [&](Fields fields) {
        auto recorded = run(adapter.recordDragMessage(std::move(fields), peer));
        EXPECT_TRUE(recorded->done);
        return recorded->error;
    };
    // A drop changes nothing; an accepted result that is not final neither; the final one releases.
    record(dragSession("d1", SessionPhase::began, {dragItem(0, 1)}));
    record(dragSession("d1", SessionPhase::dropped, {}));
    record(Fields{Fields::DragSessionResult{"d1", true, false}});
    EXPECT_NE(AdapterTesting::manifest(adapter, "d1"), nullptr);
    record(Fields{Fields::DragSessionResult{"d1", true, true}});
    EXPECT_EQ(AdapterTesting::manifest(adapter, "d1"), nullptr);
    // A refused result releases even when not final, with the leases on the session and their requests.
    record(dragSession("d2", SessionPhase::began, {dragItem(0, 1)}));
    record(Fields{Fields::DragSourceRequest{"q1", RequestPhase::capture, std::string("d2")}});
    record(Fields{Fields::DragSessionResult{"d2", false, false}});
    EXPECT_EQ(AdapterTesting::manifest(adapter, "d2"), nullptr);
    EXPECT_EQ(AdapterTesting::tableSizes(adapter), 0u);

    // Sixteen open source requests: a repeated identifier passes, a new one is refused.
    for (int i = 0; i < 16; ++i) {
        EXPECT_FALSE(
            record(Fields{Fields::DragSourceRequest{"r" + std::to_string(i), RequestPhase::capture, {}}}));
    }
    EXPECT_FALSE(record(Fields{Fields::DragSourceRequest{"r3", RequestPhase::retain, {}}}));
    EXPECT_EQ(codeOf<AuthError>(record(Fields{Fields::DragSourceRequest{"r16", RequestPhase::capture, {}}})),
              AuthError::Code::operationLimitExceeded);
    // A response with a source leases only an open request; one without a source closes it.
    record(Fields{Fields::DragSourceResponse{"r0", Fields::DragSource{"s0", {dragItem(0, 1)}}}});
    record(Fields{Fields::DragSourceResponse{"closed", Fields::DragSource{"s1", {dragItem(0, 1)}}}});
    EXPECT_FALSE(adapter.isManifestEvictable("s0"));
    EXPECT_TRUE(adapter.isManifestEvictable("s1"));
    record(Fields{Fields::DragSourceResponse{"r0", std::nullopt}});
    EXPECT_TRUE(adapter.isManifestEvictable("s0"));
    EXPECT_FALSE(record(Fields{Fields::DragSourceRequest{"r16", RequestPhase::capture, {}}}));
    // Releasing a session nothing refers to calls nothing.
    const auto sentBefore = host.sent.size();
    auto released = run(adapter.releaseDragSession("unknown"));
    EXPECT_TRUE(released->done);
    EXPECT_EQ(host.sent.size(), sentBefore);
}

}  // namespace
}  // namespace kestrand::testing

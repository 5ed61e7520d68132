#include "kestrand/quic-session/QUICInteractiveConnection.hpp"

#include <asio/post.hpp>
#include <cerrno>
#include <cmath>
#include <type_traits>

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"

namespace kestrand {

namespace {

using Code = QUICInteractiveConnectionError::Code;
using olvista::ControlMessage;
using olvista::InputEvent;
using olvista::QUICControlMessage;

QUICInteractiveConnectionError errorOf(Code code) {
    return QUICInteractiveConnectionError(code);
}

std::exception_ptr errorPointer(Code code) {
    return std::make_exception_ptr(QUICInteractiveConnectionError(code));
}

const ControlMessage* controlOf(const QUICControlMessage& message) {
    return std::get_if<ControlMessage>(&message.value);
}

const InputEvent* inputEventOf(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    if (control == nullptr || control->kind() != ControlMessage::Kind::inputEvent) {
        return nullptr;
    }
    return &control->payload<ControlMessage::Kind::inputEvent>();
}

bool isMouseMove(const QUICControlMessage& message) {
    const auto* event = inputEventOf(message);
    return event != nullptr && event->type() == InputEvent::Type::mouseMove;
}

bool isKeepWarm(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    return control != nullptr && control->kind() == ControlMessage::Kind::keepWarm;
}

// Whether a focus-context change carries application icons; its payload record may not be
// decodable by this build, in which case it is never bulky.
template <class Payload>
bool focusContextCarriesIcons(const Payload& payload) {
    if constexpr (requires { payload.applicationListUpdate; }) {
        if (!payload.applicationListUpdate) {
            return false;
        }
        for (const auto& application : payload.applicationListUpdate->applications) {
            if (application.iconPNGData) {
                return true;
            }
        }
        return false;
    } else {
        return false;
    }
}

template <class Collection, class Predicate>
bool every(const Collection& collection, Predicate predicate) {
    for (const auto& item : collection) {
        if (!predicate(item)) {
            return false;
        }
    }
    return true;
}

bool signsAgree(double a, double b) {
    return a == 0 || b == 0 || std::signbit(a) == std::signbit(b);
}

}  // namespace

bool isReplaceableControlMessage(const QUICControlMessage& message) {
    return isMouseMove(message) || isKeepWarm(message);
}

bool isInputControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    if (control == nullptr) {
        return false;
    }
    switch (control->kind()) {
        case ControlMessage::Kind::inputEvent:
        case ControlMessage::Kind::beginTransientCursorInteraction:
        case ControlMessage::Kind::endTransientCursorInteraction:
        case ControlMessage::Kind::pulledWindowInput:
            return true;
        default:
            return false;
    }
}

bool isBulkyControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    if (control == nullptr) {
        return false;
    }
    switch (control->kind()) {
        case ControlMessage::Kind::pulledWindowCatalog:
        case ControlMessage::Kind::pulledWindowThumbnail:
            return true;
        case ControlMessage::Kind::focusContextChanged:
            return focusContextCarriesIcons(control->payload<ControlMessage::Kind::focusContextChanged>());
        default:
            return false;
    }
}

bool isClosingControlMessage(const QUICControlMessage& message) {
    const auto* control = controlOf(message);
    return control != nullptr && (control->kind() == ControlMessage::Kind::close ||
                                  control->kind() == ControlMessage::Kind::closeAck);
}

bool isClosingControl(const std::vector<QUICControlMessage>& messages) {
    return !messages.empty() && every(messages, isClosingControlMessage);
}

std::optional<std::vector<InputEvent>> coalescedInputEvents(const std::vector<InputEvent>& previous,
                                                            const std::vector<InputEvent>& next) {
    using Phase = InputEvent::Scroll::Phase;
    if (previous.size() != next.size() || previous.empty() || previous.size() > 2) {
        return std::nullopt;
    }
    const auto* p = previous.back().getIf<InputEvent::Scroll>();
    const auto* n = next.back().getIf<InputEvent::Scroll>();
    if (p == nullptr || n == nullptr) {
        return std::nullopt;
    }
    if (p->phase != n->phase ||
        (n->phase != Phase::changed && n->phase != Phase::momentumChanged && n->phase != Phase::stationary)) {
        return std::nullopt;
    }
    if (p->x != n->x || p->y != n->y || p->modifiers != n->modifiers || p->isContinuous != n->isContinuous ||
        p->isDirectionInvertedFromDevice != n->isDirectionInvertedFromDevice) {
        return std::nullopt;
    }
    if (previous.size() == 2) {
        const auto* firstPrevious = previous.front().getIf<InputEvent::MouseMove>();
        const auto* firstNext = next.front().getIf<InputEvent::MouseMove>();
        if (firstPrevious == nullptr || firstNext == nullptr || !(*firstPrevious == *firstNext)) {
            return std::nullopt;
        }
    }
    if (!signsAgree(p->deltaX, n->deltaX) || !signsAgree(p->deltaY, n->deltaY)) {
        return std::nullopt;
    }
    const double deltaX = p->deltaX + n->deltaX;
    const double deltaY = p->deltaY + n->deltaY;
    const double limit = olvista::ProtocolLimits::maximumScrollMagnitude;
    if (!std::isfinite(deltaX) || !std::isfinite(deltaY) || std::fabs(deltaX) > limit ||
        std::fabs(deltaY) > limit) {
        return std::nullopt;
    }
    std::vector<InputEvent> merged = next;
    InputEvent::Scroll scroll = *n;
    scroll.deltaX = deltaX;
    scroll.deltaY = deltaY;
    merged.back() = InputEvent(scroll);
    return merged;
}

// -- SendAdmission

QUICInteractiveConnection::SendAdmission::State QUICInteractiveConnection::SendAdmission::cancel() {
    std::lock_guard lock(mutex);
    const State found = state;
    if (state == State::pending) {
        state = State::cancelled;
    }
    return found;
}

bool QUICInteractiveConnection::SendAdmission::commit() {
    std::lock_guard lock(mutex);
    if (state != State::pending) {
        return false;
    }
    state = State::committed;
    return true;
}

QUICInteractiveConnection::SendAdmission::State QUICInteractiveConnection::SendAdmission::read() {
    std::lock_guard lock(mutex);
    return state;
}

// -- Life

std::shared_ptr<QUICInteractiveConnection> QUICInteractiveConnection::make(asio::any_io_executor executor,
                                                                           Configuration configuration) {
    return std::shared_ptr<QUICInteractiveConnection>(
        new QUICInteractiveConnection(std::move(executor), std::move(configuration)));
}

QUICInteractiveConnection::QUICInteractiveConnection(asio::any_io_executor executor,
                                                     Configuration configuration)
    : executor_(std::move(executor)),
      transport_(std::move(configuration.transport)),
      generation_(configuration.generation),
      clock_(std::move(configuration.clock)),
      isCurrent_(std::move(configuration.isCurrent)),
      credentialIsCurrent_(std::move(configuration.credentialIsCurrent)),
      pathPolicy_(std::move(configuration.pathPolicy)),
      handshake_(std::move(configuration.handshake)),
      onSendPressureChange_(std::move(configuration.onSendPressureChange)),
      onTerminalFailure_(std::move(configuration.onTerminalFailure)) {}

QUICInteractiveConnection::~QUICInteractiveConnection() {
    if (admissionTask_) {
        admissionTask_->cancel();
    }
}

void QUICInteractiveConnection::setCallbacks(Callbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

asio::awaitable<void> QUICInteractiveConnection::run() {
    if (didRun_) {
        throw errorOf(Code::invalidConfiguration);
    }
    didRun_ = true;
    auto self = shared_from_this();
    const bool cancelledAtStart = co_await currentTaskIsCancelled();
    if (cancelledAtStart) {
        finish(errorOf(Code::cancelled));
    }
    if (terminalError_) {
        throw *terminalError_;
    }
    startTransport();
    if (terminalError_) {
        throw *terminalError_;
    }
    runContinuation_ = platform::Waiter<void>::make();
    auto waiter = runContinuation_;
    std::weak_ptr<QUICInteractiveConnection> weak = self;
    auto lifetime = lifetime_;
    auto executor = executor_;
    std::function<void()> onCancel = [weak, lifetime, executor] {
        lifetime->end();
        asio::post(executor, [weak] {
            if (auto connection = weak.lock()) {
                connection->finish(errorOf(Code::cancelled));
            }
        });
    };
    try {
        co_await waiter->wait(std::move(onCancel));
    } catch (const QUICInteractiveConnectionError&) {
        throw;
    } catch (const std::system_error& error) {
        if (!olvista::isCancellation(error)) {
            throw;
        }
    }
    finish(errorOf(Code::cancelled));
    throw *terminalError_;
}

void QUICInteractiveConnection::startTransport() {
    if (phase_ != Phase::initial) {
        return;
    }
    if (generation_ == 0 || !handshake_ || handshake_->generation() != generation_) {
        finish(errorOf(Code::invalidConfiguration));
        return;
    }
    if (!ensureCurrent(true, false)) {
        return;
    }
    phase_ = Phase::connecting;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    auto executor = executor_;
    transport_->setStateHandler([weak, executor](const SessionByteTransport::State& state) {
        asio::post(executor, [weak, state] {
            if (auto connection = weak.lock()) {
                connection->transportStateDidChange(state);
            }
        });
    });
    transport_->setPathHandler([weak, executor](const platform::NetPath& path) {
        asio::post(executor, [weak, path] {
            if (auto connection = weak.lock()) {
                connection->transportPathDidChange(path);
            }
        });
    });
    transport_->setViabilityHandler([weak, executor](bool isViable) {
        if (isViable) {
            return;
        }
        asio::post(executor, [weak] {
            if (auto connection = weak.lock()) {
                connection->transportViabilityDidChange(false);
            }
        });
    });
    establishmentDeadline_.arm(executor_, clock_, olvista::QUICSessionEstablishmentLimits::transportTimeout,
                               [weak] {
                                   auto connection = weak.lock();
                                   if (connection && connection->phase_ == Phase::connecting) {
                                       connection->finish(errorOf(Code::deadlineExceeded));
                                   }
                               });
    transport_->start();
}

void QUICInteractiveConnection::transportStateDidChange(const SessionByteTransport::State& state) {
    using Kind = SessionByteTransport::State::Kind;
    if (phase_ == Phase::finished) {
        return;
    }
    switch (state.kind) {
        case Kind::setup:
        case Kind::preparing:
            return;
        case Kind::waiting: {
            const auto& error = state.error;
            if (error && error->isPosix(ECANCELED)) {
                finish(errorOf(Code::cancelled));
            } else if ((error && isPermissionDenied(*error)) ||
                       isLocalNetworkDenied(transport_->currentPath())) {
                finish(errorOf(Code::permissionDenied));
            } else if (phase_ == Phase::connecting || phase_ == Phase::initial) {
                // The establishment deadline decides.
            } else if (error && error->isPosix(ECONNREFUSED)) {
                finish(errorOf(Code::connectionRefused));
            } else {
                finish(errorOf(Code::connectionFailed));
            }
            return;
        }
        case Kind::ready:
            if (phase_ == Phase::connecting) {
                beginAuthentication();
            }
            return;
        case Kind::failed:
            if (state.error) {
                finish(QUICInteractiveConnectionError::from(std::make_exception_ptr(*state.error)));
            } else {
                finish(errorOf(Code::connectionFailed));
            }
            return;
        case Kind::cancelled:
            finish(errorOf(Code::cancelled));
            return;
    }
    finish(errorOf(Code::connectionFailed));
}

void QUICInteractiveConnection::transportPathDidChange(const platform::NetPath& path) {
    if (phase_ == Phase::initial || phase_ == Phase::finished) {
        return;
    }
    if (!lifetime_->isCurrent() || !isCurrent_()) {
        finish(errorOf(Code::cancelled));
    } else if (isLocalNetworkDenied(path)) {
        finish(errorOf(Code::permissionDenied));
    } else if (!pathPolicy_(path)) {
        finish(errorOf(Code::pathUnavailable));
    }
}

void QUICInteractiveConnection::transportViabilityDidChange(bool isViable) {
    if (isViable) {
        return;
    }
    switch (phase_) {
        case Phase::authenticating:
        case Phase::awaitingAdmission:
        case Phase::sendingHostCompletion:
        case Phase::authenticated:
            ensureCurrent(true, true);
            return;
        default:
            return;
    }
}

void QUICInteractiveConnection::beginAuthentication() {
    if (phase_ != Phase::connecting || !ensureCurrent(true, true)) {
        return;
    }
    establishmentDeadline_.cancel();
    phase_ = Phase::authenticating;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    authenticationDeadline_.arm(executor_, clock_,
                                olvista::QUICSessionEstablishmentLimits::authenticationTimeout, [weak] {
                                    auto connection = weak.lock();
                                    if (!connection) {
                                        return;
                                    }
                                    const Phase phase = connection->phase_;
                                    if (phase == Phase::authenticating || phase == Phase::awaitingAdmission ||
                                        phase == Phase::sendingHostCompletion) {
                                        connection->finish(errorOf(Code::deadlineExceeded));
                                    }
                                });
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        return;
    }
    std::vector<std::vector<std::uint8_t>> frames;
    try {
        frames = handshake_->start();
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        return;
    }
    for (auto& frame : frames) {
        enqueueHandshakeBytes(std::move(frame), false);
    }
    scheduleReceive();
}

asio::awaitable<bool> QUICInteractiveConnection::handshakeStep(const std::vector<std::uint8_t>& chunk) {
    if (!ensureCurrent(true, true)) {
        co_return false;
    }
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        co_return false;
    }
    std::vector<std::vector<std::uint8_t>> frames;
    try {
        frames = handshake_->receiveForInteractiveSession(chunk);
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        co_return false;
    }
    for (auto& frame : frames) {
        enqueueHandshakeBytes(std::move(frame), false);
    }
    if (phase_ == Phase::finished || !handshake_) {
        co_return false;
    }
    if (handshake_->awaitingLocalApproval()) {
        requestHostAdmission();
    } else if (handshake_->isVerified()) {
        co_await becomeAuthenticated();
    }
    co_return phase_ != Phase::finished;
}

void QUICInteractiveConnection::requestHostAdmission() {
    if (phase_ != Phase::authenticating) {
        return;
    }
    if (!handshake_ || !handshake_->authenticatedClientHello()) {
        return;
    }
    if (!callbacks_.onHostAdmission) {
        // The authentication deadline ends a connection nobody can admit.
        return;
    }
    if (!ensureCurrent(true, true)) {
        return;
    }
    phase_ = Phase::awaitingAdmission;
    admissionTask_ =
        platform::Task<void>::start(executor_, awaitAdmission(weak_from_this(), callbacks_.onHostAdmission,
                                                              *handshake_->authenticatedClientHello()));
}

asio::awaitable<void> QUICInteractiveConnection::awaitAdmission(
    std::weak_ptr<QUICInteractiveConnection> weak,
    std::function<asio::awaitable<bool>(olvista::QUICClientHello)> callback, olvista::QUICClientHello hello) {
    bool approved = false;
    try {
        approved = co_await callback(std::move(hello));
    } catch (...) {
        approved = false;
    }
    const bool cancelled = co_await currentTaskIsCancelled();
    auto connection = weak.lock();
    if (cancelled || !connection) {
        co_return;
    }
    connection->completeHostAdmission(approved);
}

void QUICInteractiveConnection::completeHostAdmission(bool approved) {
    if (phase_ != Phase::awaitingAdmission || !ensureCurrent(true, true)) {
        return;
    }
    admissionTask_.reset();
    if (!approved) {
        finish(errorOf(Code::admissionRejected));
        return;
    }
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        return;
    }
    std::vector<std::uint8_t> completion;
    try {
        completion = handshake_->completeAfterLocalApproval();
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        return;
    }
    phase_ = Phase::sendingHostCompletion;
    enqueueHandshakeBytes(std::move(completion), true);
}

void QUICInteractiveConnection::enqueueHandshakeBytes(std::vector<std::uint8_t> bytes,
                                                      bool completesHostAuthentication) {
    PendingSend send;
    send.identifier = ++nextIdentifier_;
    send.byteCount = static_cast<std::int64_t>(bytes.size());
    send.bytes = std::move(bytes);
    send.completesHostAuthentication = completesHostAuthentication;
    send.recordCount = 1;
    enqueuePendingSend(std::move(send));
}

asio::awaitable<void> QUICInteractiveConnection::becomeAuthenticated() {
    if ((phase_ != Phase::sendingHostCompletion && phase_ != Phase::authenticating) ||
        !ensureCurrent(true, true)) {
        co_return;
    }
    auto self = shared_from_this();
    if (!handshake_) {
        finish(errorOf(Code::invalidConfiguration));
        co_return;
    }
    try {
        session_.emplace(handshake_->takeInteractiveSessionAfterAdmission(generation_));
    } catch (...) {
        finish(QUICInteractiveConnectionError::from(std::current_exception()));
        co_return;
    }
    handshake_.reset();
    phase_ = Phase::authenticated;
    authenticationDeadline_.cancel();
    authenticationIsDelivering_ = true;
    auto onAuthenticated = std::move(callbacks_.onAuthenticated);
    callbacks_.onAuthenticated = nullptr;
    callbacks_.onHostAdmission = nullptr;
    if (onAuthenticated) {
        const olvista::QUICHostHello hello = session_->negotiatedHello();
        try {
            co_await onAuthenticated(hello);
        } catch (...) {
            // The owner ends the session itself when its handler fails.
        }
    }
    authenticationIsDelivering_ = false;
    if (phase_ != Phase::authenticated || !ensureCurrent(true, true)) {
        co_return;
    }
    co_await deliverPendingControlMessages();
    scheduleReceive();
}

olvista::AuthenticatedSessionCapabilities QUICInteractiveConnection::capabilities() {
    if (phase_ != Phase::authenticated) {
        if (terminalError_) {
            throw *terminalError_;
        }
        throw errorOf(Code::notAuthenticated);
    }
    if (!ensureCurrent(true, true)) {
        if (terminalError_) {
            throw *terminalError_;
        }
        throw errorOf(Code::cancelled);
    }
    if (!session_) {
        throw errorOf(Code::notAuthenticated);
    }
    return olvista::AuthenticatedSessionCapabilities(*session_);
}

void QUICInteractiveConnection::ensureNotCreated(bool created) {
    if (created || !session_) {
        throw errorOf(Code::invalidConfiguration);
    }
}

olvista::QUICReliableChannelRegistry QUICInteractiveConnection::makeTransferRegistry(
    olvista::QUICStreamOpener localRole) {
    (void)capabilities();
    ensureNotCreated(didCreateTransferRegistry_);
    if (session_->sender() != localRole) {
        throw errorOf(Code::invalidConfiguration);
    }
    auto registry = session_->makeTransferRegistry(generation_);
    didCreateTransferRegistry_ = true;
    return registry;
}

olvista::QUICReliableChannelRegistry QUICInteractiveConnection::makeMediaRegistry(
    olvista::QUICStreamOpener localRole) {
    (void)capabilities();
    ensureNotCreated(didCreateMediaRegistry_);
    if (session_->sender() != localRole) {
        throw errorOf(Code::invalidConfiguration);
    }
    auto registry = session_->makeMediaRegistry(generation_);
    didCreateMediaRegistry_ = true;
    return registry;
}

olvista::QUICPriorityChannel QUICInteractiveConnection::makePriorityChannel() {
    (void)capabilities();
    ensureNotCreated(didCreatePriorityChannel_);
    auto channel = session_->makePriorityChannel(generation_);
    didCreatePriorityChannel_ = true;
    return channel;
}

olvista::QUICPriorityChannel QUICInteractiveConnection::makeBulkChannel() {
    (void)capabilities();
    ensureNotCreated(didCreateBulkChannel_);
    auto channel = session_->makeBulkChannel(generation_);
    didCreateBulkChannel_ = true;
    return channel;
}

void QUICInteractiveConnection::finish(const QUICInteractiveConnectionError& error) {
    if (phase_ == Phase::finished) {
        return;
    }
    phase_ = Phase::finished;
    terminalError_ = error;
    if (onTerminalFailure_) {
        onTerminalFailure_(error);
    }
    lifetime_->end();
    establishmentDeadline_.cancel();
    authenticationDeadline_.cancel();
    sendDeadline_.cancel();
    activeSendProgressDeadline_.cancel();
    if (admissionTask_) {
        admissionTask_->cancel();
        admissionTask_.reset();
    }
    receiveIdentifier_.reset();
    if (handshake_) {
        handshake_->cancel();
        handshake_.reset();
    }
    if (session_) {
        session_->cancel();
        session_.reset();
    }
    transport_->cancel();
    const auto failure = std::make_exception_ptr(error);
    if (activeSend_) {
        if (activeSend_->continuation) {
            activeSend_->continuation->fail(failure);
        }
        activeSend_.reset();
    }
    auto sends = std::move(pendingSends_);
    pendingSends_.clear();
    pendingSendByteCount_ = 0;
    for (auto& send : sends) {
        if (send.continuation) {
            send.continuation->fail(failure);
        }
    }
    auto admissions = std::move(pendingAdmissions_);
    pendingAdmissions_.clear();
    pendingAdmissionRecordCount_ = 0;
    pendingAdmissionByteCount_ = 0;
    admissionBypassCount_ = 0;
    independentSendCount_ = 0;
    for (auto& admission : admissions) {
        admission.continuation->fail(failure);
    }
    activeSendIsStalled_ = false;
    if (reportedSendPressure_) {
        reportedSendPressure_ = false;
        if (onSendPressureChange_) {
            onSendPressureChange_(false);
        }
    }
    auto onClose = std::move(callbacks_.onClose);
    callbacks_ = Callbacks{};
    if (auto continuation = std::move(runContinuation_)) {
        continuation->fail(failure);
    }
    if (onClose) {
        platform::Task<void>::start(executor_, runOnClose(std::move(onClose), error));
    }
}

asio::awaitable<void> QUICInteractiveConnection::runOnClose(
    std::function<asio::awaitable<void>(QUICInteractiveConnectionError)> callback,
    QUICInteractiveConnectionError error) {
    co_await callback(std::move(error));
}

bool QUICInteractiveConnection::ensureCurrent(bool checkCredential, bool checkPath) {
    if (phase_ == Phase::finished) {
        return false;
    }
    std::optional<Code> reason;
    if (!lifetime_->isCurrent() || !isCurrent_()) {
        reason = Code::cancelled;
    } else if (checkPath && !pathPolicy_(transport_->currentPath())) {
        reason =
            isLocalNetworkDenied(transport_->currentPath()) ? Code::permissionDenied : Code::pathUnavailable;
    } else if (checkCredential && !credentialIsCurrent_()) {
        reason = Code::authenticationFailed;
    }
    if (reason) {
        finish(errorOf(*reason));
        return false;
    }
    return true;
}

// -- Receive path

void QUICInteractiveConnection::scheduleReceive() {
    if ((phase_ != Phase::authenticating && phase_ != Phase::authenticated) || receiveIdentifier_ ||
        receiveIsProcessing_ || authenticationIsDelivering_ || !ensureCurrent(!closeWasSubmitted_, true)) {
        return;
    }
    const std::uint64_t identifier = ++nextIdentifier_;
    receiveIdentifier_ = identifier;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    auto executor = executor_;
    transport_->receive([weak, executor, identifier](std::optional<std::vector<std::uint8_t>> bytes,
                                                     bool isComplete,
                                                     std::optional<platform::NetError> error) {
        auto connection = weak.lock();
        if (!connection) {
            return;
        }
        platform::Task<void>::start(executor, handleReceive(std::move(connection), std::move(bytes),
                                                            isComplete, std::move(error), identifier));
    });
}

asio::awaitable<void> QUICInteractiveConnection::handleReceive(
    std::shared_ptr<QUICInteractiveConnection> self, std::optional<std::vector<std::uint8_t>> bytes,
    bool isComplete, std::optional<platform::NetError> error, std::uint64_t identifier) {
    co_await self->receiveDidComplete(std::move(bytes), isComplete, std::move(error), identifier);
}

asio::awaitable<void> QUICInteractiveConnection::receiveDidComplete(
    std::optional<std::vector<std::uint8_t>> bytes, bool isComplete, std::optional<platform::NetError> error,
    std::uint64_t identifier) {
    if (receiveIdentifier_ != identifier || phase_ == Phase::finished) {
        co_return;
    }
    auto self = shared_from_this();
    receiveIdentifier_.reset();
    if (error) {
        finish(QUICInteractiveConnectionError::from(std::make_exception_ptr(*error)));
        co_return;
    }
    if (!ensureCurrent(!closeWasSubmitted_, true)) {
        co_return;
    }
    receiveIsProcessing_ = true;
    const bool isEmpty = !bytes || bytes->empty();
    bool checkEnd = true;
    if (!isEmpty) {
        if (bytes->size() > maximumReceiveByteCount) {
            finish(errorOf(Code::resourceLimitExceeded));
            checkEnd = false;
        } else if (phase_ == Phase::authenticated) {
            co_await deliverControlBytes(*bytes);
        } else if (phase_ == Phase::authenticating) {
            const bool goesOn = co_await handshakeStep(*bytes);
            checkEnd = goesOn;
        } else {
            finish(errorOf(Code::protocolViolation));
            checkEnd = false;
        }
    }
    if (checkEnd && phase_ != Phase::finished && ensureCurrent(!closeWasSubmitted_, true)) {
        if (isComplete) {
            if (phase_ == Phase::authenticated && session_) {
                try {
                    session_->finish(generation_);
                    finish(errorOf(Code::closed));
                } catch (...) {
                    finish(errorOf(Code::protocolViolation));
                }
            } else {
                finish(errorOf(Code::connectionFailed));
            }
        } else if (isEmpty) {
            finish(errorOf(Code::connectionFailed));
        }
    }
    receiveIsProcessing_ = false;
    scheduleReceive();
}

asio::awaitable<void> QUICInteractiveConnection::deliverControlBytes(const std::vector<std::uint8_t>& chunk) {
    auto self = shared_from_this();
    std::int64_t offset = 0;
    const auto length = static_cast<std::int64_t>(chunk.size());
    while (offset < length) {
        if (phase_ != Phase::authenticated || !ensureCurrent(!closeWasSubmitted_, true)) {
            co_return;
        }
        if (!session_) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        olvista::QUICInteractiveReceiveResult result;
        try {
            result = session_->receive(chunk, offset, generation_);
        } catch (...) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        if (result.consumedByteCount < 1 || result.consumedByteCount > length - offset) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        offset += result.consumedByteCount;
        if (result.message && callbacks_.onControl) {
            auto onControl = callbacks_.onControl;
            co_await onControl(std::move(*result.message));
        }
    }
}

asio::awaitable<void> QUICInteractiveConnection::deliverPendingControlMessages() {
    auto self = shared_from_this();
    while (phase_ == Phase::authenticated && session_) {
        if (!session_->hasPendingBytes() || !ensureCurrent(!closeWasSubmitted_, true)) {
            co_return;
        }
        std::optional<olvista::QUICControlMessage> message;
        try {
            message = session_->receivePending(generation_);
        } catch (...) {
            finish(errorOf(Code::protocolViolation));
            co_return;
        }
        if (message && callbacks_.onControl) {
            auto onControl = callbacks_.onControl;
            co_await onControl(std::move(*message));
        }
    }
}

// -- Send path

std::exception_ptr QUICInteractiveConnection::terminalErrorOr(Code fallback) const {
    return terminalError_ ? std::make_exception_ptr(*terminalError_) : errorPointer(fallback);
}

asio::awaitable<void> QUICInteractiveConnection::submit(std::vector<olvista::QUICControlMessage> messages,
                                                        bool waitsForCompletion) {
    if (messages.empty()) {
        co_return;
    }
    auto self = shared_from_this();
    const std::uint64_t identifier = ++nextIdentifier_;
    const bool cancelledBefore = co_await currentTaskIsCancelled();
    if (cancelledBefore) {
        throw olvista::cancellationError();
    }
    PendingSend send = makePendingSend(std::move(messages), identifier);
    send.isReplaceable = !waitsForCompletion && every(send.messages, isReplaceableControlMessage);
    send.isInput = every(send.messages, isInputControlMessage);
    send.isIndependent = every(send.messages, olvista::QUICPriorityChannel::carries);
    send.isBulk = every(send.messages, isBulkyControlMessage);
    auto admission = std::make_shared<SendAdmission>();
    auto continuation = platform::Waiter<void>::make();
    admit(PendingAdmission{std::move(send), admission, waitsForCompletion, continuation});
    std::weak_ptr<QUICInteractiveConnection> weak = self;
    auto executor = executor_;
    std::function<void()> onCancel = [admission, weak, executor, identifier] {
        admission->cancel();
        asio::post(executor, [weak, identifier] {
            if (auto connection = weak.lock()) {
                connection->cancelSend(identifier);
            }
        });
    };
    co_await continuation->wait(std::move(onCancel));
}

QUICInteractiveConnection::PendingSend QUICInteractiveConnection::makePendingSend(
    std::vector<olvista::QUICControlMessage> messages, std::uint64_t identifier) {
    if (phase_ != Phase::authenticated) {
        std::rethrow_exception(terminalErrorOr(Code::notAuthenticated));
    }
    const bool closing = isClosingControl(messages);
    if (!ensureCurrent(!closing, !closing)) {
        std::rethrow_exception(terminalErrorOr(Code::cancelled));
    }
    closeWasSubmitted_ = closeWasSubmitted_ || closing;
    if (messages.size() > maximumMessagesPerSubmission) {
        finish(errorOf(Code::resourceLimitExceeded));
        throw errorOf(Code::resourceLimitExceeded);
    }
    if (!session_) {
        throw errorOf(Code::notAuthenticated);
    }
    std::vector<std::uint8_t> measured;
    try {
        measured = encodeMessages(messages, *session_, false);
    } catch (const QUICInteractiveConnectionError& error) {
        finish(error);
        std::rethrow_exception(terminalErrorOr(Code::protocolViolation));
    } catch (...) {
        finish(errorOf(Code::protocolViolation));
        std::rethrow_exception(terminalErrorOr(Code::protocolViolation));
    }
    PendingSend send;
    send.identifier = identifier;
    send.byteCount = static_cast<std::int64_t>(measured.size());
    send.recordCount = static_cast<std::int64_t>(messages.size());
    send.isClosing = closing;
    send.messages = std::move(messages);
    return send;
}

std::vector<std::uint8_t> QUICInteractiveConnection::encodeMessages(
    const std::vector<olvista::QUICControlMessage>& messages, olvista::QUICInteractiveSession& session,
    bool advances) const {
    std::vector<std::uint8_t> bytes;
    for (const auto& message : messages) {
        auto record =
            advances ? session.encode(message, generation_) : session.encodePreview(message, generation_);
        if (static_cast<std::int64_t>(bytes.size() + record.size()) > maximumWriteByteCount) {
            throw errorOf(Code::resourceLimitExceeded);
        }
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

void QUICInteractiveConnection::encodePendingMessages(PendingSend& send) {
    if (send.messages.empty()) {
        return;
    }
    if (!session_) {
        throw errorOf(Code::notAuthenticated);
    }
    auto bytes = encodeMessages(send.messages, *session_, true);
    pendingSendByteCount_ += static_cast<std::int64_t>(bytes.size()) - send.byteCount;
    send.byteCount = static_cast<std::int64_t>(bytes.size());
    send.bytes = std::move(bytes);
    send.messages.clear();
}

bool QUICInteractiveConnection::ensureCurrentFor(const PendingSend& send) {
    return ensureCurrent(!send.isClosing, !send.isClosing);
}

void QUICInteractiveConnection::admit(PendingAdmission admission) {
    if (phase_ == Phase::finished || !ensureCurrentFor(admission.send)) {
        admission.continuation->fail(terminalErrorOr(Code::cancelled));
        return;
    }
    if (admission.admission->read() == SendAdmission::State::cancelled) {
        admission.continuation->fail(platform::cancellationErrorPtr());
        return;
    }
    if (pendingAdmissions_.empty() && coalesceIntoLastPendingSend(admission)) {
        return;
    }
    bool mayTry = pendingAdmissions_.empty();
    if (!mayTry && admission.send.isIndependent && admissionBypassCount_ < bypassLimit &&
        every(pendingAdmissions_, [](const PendingAdmission& waiting) { return waiting.send.isInput; })) {
        mayTry = true;
    }
    if (mayTry && canEnqueue(admission.send)) {
        if (!pendingAdmissions_.empty()) {
            ++admissionBypassCount_;
        }
        enqueueAdmitted(std::move(admission));
        return;
    }
    const std::int64_t recordBudget =
        admission.send.isInput ? inputAdmissionRecordCount : otherAdmissionRecordCount;
    const std::int64_t byteBudget =
        admission.send.isInput ? inputAdmissionByteCount : otherAdmissionByteCount;
    if (pendingAdmissionRecordCount_ + admission.send.recordCount <= recordBudget &&
        pendingAdmissionByteCount_ + admission.send.byteCount <= byteBudget) {
        pendingAdmissionRecordCount_ += admission.send.recordCount;
        pendingAdmissionByteCount_ += admission.send.byteCount;
        pendingAdmissions_.push_back(std::move(admission));
        updateSendPressure();
        return;
    }
    admission.continuation->fail(errorPointer(Code::resourceLimitExceeded));
    finish(errorOf(Code::resourceLimitExceeded));
}

bool QUICInteractiveConnection::coalesceIntoLastPendingSend(PendingAdmission& admission) {
    if (admission.waitsForCompletion || pendingSends_.empty() || pendingSends_.back().continuation) {
        return false;
    }
    const PendingSend& last = pendingSends_.back();
    const PendingSend& next = admission.send;
    std::vector<olvista::QUICControlMessage> merged;
    if (last.isReplaceable && next.isReplaceable && last.messages.size() == 1 && next.messages.size() == 1) {
        const bool bothMoves = isMouseMove(last.messages[0]) && isMouseMove(next.messages[0]);
        const bool bothWarm = isKeepWarm(last.messages[0]) && isKeepWarm(next.messages[0]);
        if (!bothMoves && !bothWarm) {
            return false;
        }
        merged = next.messages;
    } else {
        const auto isEvent = [](const olvista::QUICControlMessage& message) {
            return inputEventOf(message) != nullptr;
        };
        if (last.messages.empty() || !every(last.messages, isEvent) || !every(next.messages, isEvent)) {
            return false;
        }
        std::vector<InputEvent> previousEvents;
        std::vector<InputEvent> nextEvents;
        for (const auto& message : last.messages) {
            previousEvents.push_back(*inputEventOf(message));
        }
        for (const auto& message : next.messages) {
            nextEvents.push_back(*inputEventOf(message));
        }
        auto events = coalescedInputEvents(previousEvents, nextEvents);
        if (!events) {
            return false;
        }
        for (auto& event : *events) {
            merged.push_back(olvista::QUICControlMessage{
                ControlMessage::make<ControlMessage::Kind::inputEvent>(std::move(event))});
        }
    }
    PendingSend mergedSend;
    try {
        mergedSend = makePendingSend(std::move(merged), last.identifier);
    } catch (...) {
        admission.continuation->fail(std::current_exception());
        return true;
    }
    const std::int64_t limit = next.isInput ? inputShareByteCount : sendBudgetByteCount;
    if (pendingSendByteCount_ - last.byteCount + mergedSend.byteCount > limit) {
        return false;
    }
    if (!admission.admission->commit()) {
        admission.continuation->fail(platform::cancellationErrorPtr());
        return true;
    }
    mergedSend.isReplaceable = next.isReplaceable;
    mergedSend.isInput = next.isInput;
    mergedSend.isIndependent = next.isIndependent;
    mergedSend.isBulk = next.isBulk;
    pendingSendByteCount_ += mergedSend.byteCount - last.byteCount;
    pendingSends_.back() = std::move(mergedSend);
    admission.continuation->resume();
    return true;
}

std::int64_t QUICInteractiveConnection::inFlightRecordCount() const {
    std::int64_t count = activeSend_ ? activeSend_->recordCount : 0;
    for (const auto& send : pendingSends_) {
        count += send.recordCount;
    }
    return count;
}

bool QUICInteractiveConnection::canEnqueue(const PendingSend& send) const {
    const std::int64_t recordLimit =
        send.isInput ? std::max(send.recordCount, inputShareRecordCount) : sendBudgetRecordCount;
    const std::int64_t byteLimit =
        send.isInput ? std::max(send.byteCount, inputShareByteCount) : sendBudgetByteCount;
    return inFlightRecordCount() + send.recordCount <= recordLimit &&
           pendingSendByteCount_ + send.byteCount <= byteLimit;
}

void QUICInteractiveConnection::enqueueAdmitted(PendingAdmission admission) {
    if (!admission.admission->commit()) {
        admission.continuation->fail(platform::cancellationErrorPtr());
        return;
    }
    if (admission.waitsForCompletion) {
        admission.send.continuation = admission.continuation;
        enqueuePendingSend(std::move(admission.send));
        return;
    }
    enqueuePendingSend(std::move(admission.send));
    if (terminalError_) {
        admission.continuation->fail(std::make_exception_ptr(*terminalError_));
    } else {
        admission.continuation->resume();
    }
}

void QUICInteractiveConnection::enqueuePendingSend(PendingSend send) {
    if (phase_ == Phase::finished || !ensureCurrentFor(send)) {
        if (send.continuation) {
            send.continuation->fail(terminalErrorOr(Code::cancelled));
        }
        return;
    }
    if (send.recordCount > 0 && inFlightRecordCount() + send.recordCount <= sendBudgetRecordCount &&
        pendingSendByteCount_ + send.byteCount <= sendBudgetByteCount) {
        pendingSendByteCount_ += send.byteCount;
        pendingSends_.push_back(std::move(send));
        updateSendPressure();
        startNextSendIfNeeded();
        return;
    }
    if (send.continuation) {
        send.continuation->fail(errorPointer(Code::resourceLimitExceeded));
    }
    finish(errorOf(Code::resourceLimitExceeded));
}

QUICInteractiveConnection::PendingAdmission QUICInteractiveConnection::removePendingAdmission(
    std::size_t index) {
    PendingAdmission removed = std::move(pendingAdmissions_[index]);
    pendingAdmissions_.erase(pendingAdmissions_.begin() + static_cast<std::ptrdiff_t>(index));
    pendingAdmissionRecordCount_ -= removed.send.recordCount;
    pendingAdmissionByteCount_ -= removed.send.byteCount;
    if (pendingAdmissions_.empty()) {
        admissionBypassCount_ = 0;
    }
    return removed;
}

void QUICInteractiveConnection::drainPendingAdmissions() {
    while (phase_ != Phase::finished && !pendingAdmissions_.empty()) {
        if (pendingAdmissions_.front().admission->read() == SendAdmission::State::cancelled) {
            removePendingAdmission(0).continuation->fail(platform::cancellationErrorPtr());
            continue;
        }
        if (canEnqueue(pendingAdmissions_.front().send)) {
            auto head = removePendingAdmission(0);
            admissionBypassCount_ = 0;
            enqueueAdmitted(std::move(head));
            continue;
        }
        if (admissionBypassCount_ >= bypassLimit) {
            break;
        }
        std::size_t index = 0;
        while (index < pendingAdmissions_.size() && pendingAdmissions_[index].send.isInput) {
            ++index;
        }
        if (index == pendingAdmissions_.size() || !pendingAdmissions_[index].send.isIndependent) {
            break;
        }
        if (pendingAdmissions_[index].admission->read() == SendAdmission::State::cancelled) {
            removePendingAdmission(index).continuation->fail(platform::cancellationErrorPtr());
            continue;
        }
        if (!canEnqueue(pendingAdmissions_[index].send)) {
            break;
        }
        auto bypassing = removePendingAdmission(index);
        ++admissionBypassCount_;
        enqueueAdmitted(std::move(bypassing));
    }
    updateSendPressure();
}

std::size_t QUICInteractiveConnection::nextIndependentSendIndex() const {
    if (independentSendCount_ >= independentSendLimit || pendingSends_.empty() ||
        !pendingSends_.front().isInput) {
        return 0;
    }
    for (std::size_t index = 0; index < pendingSends_.size(); ++index) {
        if (!pendingSends_[index].isInput) {
            return pendingSends_[index].isIndependent ? index : 0;
        }
    }
    return 0;
}

void QUICInteractiveConnection::startNextSendIfNeeded() {
    if (phase_ == Phase::finished || activeSend_ || pendingSends_.empty()) {
        return;
    }
    const std::size_t index = nextIndependentSendIndex();
    if (!ensureCurrentFor(pendingSends_[index])) {
        return;
    }
    PendingSend send = std::move(pendingSends_[index]);
    pendingSends_.erase(pendingSends_.begin() + static_cast<std::ptrdiff_t>(index));
    independentSendCount_ =
        send.isIndependent ? std::min(independentSendCount_ + 1, independentSendLimit) : 0;
    try {
        encodePendingMessages(send);
    } catch (...) {
        QUICInteractiveConnectionError error = errorOf(Code::protocolViolation);
        try {
            throw;
        } catch (const QUICInteractiveConnectionError& known) {
            error = known;
        } catch (...) {
        }
        pendingSendByteCount_ -= send.byteCount;
        if (send.continuation) {
            send.continuation->fail(std::make_exception_ptr(error));
        }
        finish(error);
        return;
    }
    const std::uint64_t identifier = send.identifier;
    auto bytes = send.bytes;
    activeSend_ = std::move(send);
    activeSendIsStalled_ = false;
    std::weak_ptr<QUICInteractiveConnection> weak = weak_from_this();
    // Re-arming replaces (and stops) the previous send's deadlines.
    sendDeadline_.arm(executor_, clock_, sendDeadline, [weak, identifier] {
        if (auto connection = weak.lock()) {
            connection->sendDeadlineDidExpire(identifier);
        }
    });
    activeSendProgressDeadline_.arm(executor_, clock_, progressDeadline, [weak, identifier] {
        if (auto connection = weak.lock()) {
            connection->markActiveSendStalled(identifier);
        }
    });
    auto executor = executor_;
    transport_->send(std::move(bytes), [weak, executor, identifier](std::optional<platform::NetError> error) {
        auto connection = weak.lock();
        if (!connection) {
            return;
        }
        platform::Task<void>::start(
            executor, handleSendCompletion(std::move(connection), identifier, std::move(error)));
    });
}

asio::awaitable<void> QUICInteractiveConnection::handleSendCompletion(
    std::shared_ptr<QUICInteractiveConnection> self, std::uint64_t identifier,
    std::optional<platform::NetError> error) {
    co_await self->sendDidComplete(identifier, std::move(error));
}

asio::awaitable<void> QUICInteractiveConnection::sendDidComplete(std::uint64_t identifier,
                                                                 std::optional<platform::NetError> error) {
    if (phase_ == Phase::finished || !activeSend_ || activeSend_->identifier != identifier ||
        !ensureCurrentFor(*activeSend_)) {
        co_return;
    }
    auto self = shared_from_this();
    if (error) {
        finish(QUICInteractiveConnectionError::from(std::make_exception_ptr(*error)));
        co_return;
    }
    PendingSend completed = std::move(*activeSend_);
    activeSend_.reset();
    activeSendIsStalled_ = false;
    activeSendProgressDeadline_.cancel();
    pendingSendByteCount_ -= completed.byteCount;
    updateSendPressure();
    sendDeadline_.cancel();
    if (completed.continuation) {
        completed.continuation->resume();
    }
    if (completed.completesHostAuthentication) {
        if (phase_ != Phase::sendingHostCompletion || !handshake_) {
            finish(errorOf(Code::invalidConfiguration));
        } else {
            bool marked = false;
            try {
                handshake_->hostCompletionDidSend(generation_);
                marked = true;
            } catch (...) {
                finish(QUICInteractiveConnectionError::from(std::current_exception()));
            }
            if (marked) {
                co_await becomeAuthenticated();
            }
        }
    }
    drainPendingAdmissions();
    startNextSendIfNeeded();
}

void QUICInteractiveConnection::markActiveSendStalled(std::uint64_t identifier) {
    if (phase_ == Phase::finished || !activeSend_ || activeSend_->identifier != identifier ||
        activeSendIsStalled_) {
        return;
    }
    activeSendIsStalled_ = true;
    updateSendPressure();
}

void QUICInteractiveConnection::sendDeadlineDidExpire(std::uint64_t identifier) {
    if (activeSend_ && activeSend_->identifier == identifier) {
        finish(errorOf(Code::deadlineExceeded));
    }
}

bool QUICInteractiveConnection::hasInteractiveWork() const {
    if (activeSend_ && !activeSend_->isBulk) {
        return true;
    }
    for (const auto& send : pendingSends_) {
        if (!send.isBulk) {
            return true;
        }
    }
    for (const auto& admission : pendingAdmissions_) {
        if (!admission.send.isBulk) {
            return true;
        }
    }
    return false;
}

void QUICInteractiveConnection::updateSendPressure() {
    const bool pressure = phase_ != Phase::finished && hasInteractiveWork() && !activeSendIsStalled_;
    if (pressure == reportedSendPressure_) {
        return;
    }
    reportedSendPressure_ = pressure;
    if (onSendPressureChange_) {
        onSendPressureChange_(pressure);
    }
}

void QUICInteractiveConnection::cancelSend(std::uint64_t identifier) {
    for (std::size_t index = 0; index < pendingAdmissions_.size(); ++index) {
        if (pendingAdmissions_[index].send.identifier == identifier) {
            removePendingAdmission(index).continuation->fail(platform::cancellationErrorPtr());
            drainPendingAdmissions();
            startNextSendIfNeeded();
            return;
        }
    }
    if (activeSend_ && activeSend_->identifier == identifier) {
        if (auto continuation = std::move(activeSend_->continuation)) {
            activeSend_->continuation = nullptr;
            continuation->fail(platform::cancellationErrorPtr());
        }
        return;
    }
    for (std::size_t index = 0; index < pendingSends_.size(); ++index) {
        if (pendingSends_[index].identifier == identifier && pendingSends_[index].continuation) {
            PendingSend removed = std::move(pendingSends_[index]);
            pendingSends_.erase(pendingSends_.begin() + static_cast<std::ptrdiff_t>(index));
            pendingSendByteCount_ -= removed.byteCount;
            removed.continuation->fail(platform::cancellationErrorPtr());
            updateSendPressure();
            drainPendingAdmissions();
            startNextSendIfNeeded();
            return;
        }
    }
}

}  // namespace kestrand

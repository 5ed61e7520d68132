#include "feradin/FeradinController.hpp"

#include <time.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "feradin/LastRemoteInput.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "shared/LockedHostAccessError.hpp"

namespace feradin {

namespace {

std::uint64_t uptimeNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds FeradinController::reconnectDelay(int attempt) noexcept {
    using namespace std::chrono_literals;
    const int exponent = std::clamp(attempt, 0, maximumReconnectAttempt);
    return std::min<std::chrono::nanoseconds>(500ms * (1 << exponent), 8s);
}

std::shared_ptr<FeradinController> FeradinController::make(asio::any_io_executor mainExecutor,
                                                           olvista::ProtocolClock clock,
                                                           AgentDaemonConnector& connector,
                                                           LockedInputInjector& injector,
                                                           LockedHostPhysicalInteractionMonitor& monitor) {
    return std::shared_ptr<FeradinController>(
        new FeradinController(std::move(mainExecutor), std::move(clock), connector, injector, monitor));
}

FeradinController::FeradinController(asio::any_io_executor mainExecutor, olvista::ProtocolClock clock,
                                     AgentDaemonConnector& connector, LockedInputInjector& injector,
                                     LockedHostPhysicalInteractionMonitor& monitor)
    : mainExecutor_(std::move(mainExecutor)),
      clock_(std::move(clock)),
      connector_(connector),
      inputInjector_(injector),
      physicalInteractionMonitor_(monitor) {}

void FeradinController::setCaptureEnvironment(CaptureEnvironment environment) {
    if (environment.powerBackend != nullptr) {
        displayAssertion_ = std::make_unique<kestrand::PowerAssertion>(
            kestrand::PowerAssertion::Scope::display, *environment.powerBackend);
    }
    captureEnvironment_ = std::move(environment);
}

void FeradinController::connectToDaemon() {
    reconnectTask_.cancel();
    const std::uint64_t generation = ++connectionGeneration_;
    const std::weak_ptr<FeradinController> weak = weak_from_this();
    auto lost = [weak, generation] {
        if (const auto self = weak.lock())
            self->daemonConnectionLost(generation);
    };
    auto connection = connector_.connect(lost);
    daemonConnection_ = connection;
    if (!connection) {
        asio::post(mainExecutor_, lost);
        return;
    }
    connection->registerLoginWindowAgent([weak, generation, this_executor = mainExecutor_](bool accepted) {
        asio::post(this_executor, [weak, generation, accepted] {
            const auto self = weak.lock();
            if (!self || self->connectionGeneration_ != generation)
                return;
            if (accepted) {
                self->reconnectAttempt_ = 0;
            } else {
                self->daemonConnectionLost(generation);
            }
        });
    });
}

void FeradinController::daemonConnectionLost(std::uint64_t generation) {
    // Invalidation, interruption, a failed call and a refused registration of one connection
    // count once, including the invalidation this handler itself causes.
    if (generation != connectionGeneration_)
        return;
    ++connectionGeneration_;
    if (auto connection = std::exchange(daemonConnection_, nullptr))
        connection->invalidate();
    ++captureGeneration_;
    tearDownCapture();
    scheduleReconnect();
}

void FeradinController::scheduleReconnect() {
    if (reconnectTask_.isArmed())
        return;
    const int attempt = reconnectAttempt_;
    reconnectAttempt_ = std::min(attempt + 1, maximumReconnectAttempt);
    const std::weak_ptr<FeradinController> weak = weak_from_this();
    reconnectTask_.arm(mainExecutor_, clock_, reconnectDelay(attempt), [weak] {
        if (const auto self = weak.lock())
            self->connectToDaemon();
    });
}

void FeradinController::handleInput(std::span<const std::uint8_t> json) {
    if (json.size() > maximumPayloadByteCount)
        return;
    std::optional<olvista::InputEvent> event;
    try {
        event = olvista::decodeJson<olvista::InputEvent>(json);
    } catch (const std::exception&) {
        return;  // undecodable input is dropped without a word
    }
    LastRemoteInput::record(uptimeNanoseconds());
    asio::post(mainExecutor_, [weak = weak_from_this(), event = std::move(*event)] {
        if (const auto self = weak.lock())
            self->submitInput(event);
    });
}

void FeradinController::submitInput(const olvista::InputEvent& event) {
    inputWasReleasedSinceLastEvent_ = false;
    inputInjector_.submit(event, inputDisplayBounds_);
}

void FeradinController::resetInputState() {
    if (inputWasReleasedSinceLastEvent_)
        return;
    inputWasReleasedSinceLastEvent_ = true;
    inputInjector_.resetInputState();
}

void FeradinController::releaseInputAfterCapture() {
    resetInputState();
}

void FeradinController::tearDownCapture() {
    auto encoder = std::exchange(encoder_, nullptr);
    auto coordinator = std::exchange(captureCoordinator_, nullptr);
    setInputDisplayBounds(std::nullopt);
    if (encoder)
        encoder->stop();
    releaseInputAfterCapture();
    if (displayAssertion_)
        displayAssertion_->release();
    if (coordinator)
        coordinator->stop();
    const bool toreDown = encoder || coordinator;
    encoder.reset();
    coordinator.reset();
    // The encoder and the capture free tens of megabytes, much of it from their own threads'
    // allocation arenas, which keep freed memory unless asked to return it: between sessions the
    // agent would stay as large as it was during one.
    if (toreDown && captureEnvironment_ && captureEnvironment_->releaseFreedMemory)
        captureEnvironment_->releaseFreedMemory();
}

void FeradinController::startCapture(std::span<const std::uint8_t> requestJson,
                                     std::function<void(std::optional<std::string>)> reply) {
    using kestrand::LockedHostAccessError;
    if (requestJson.size() > kestrand::LockedCaptureRequest::maximumByteCount) {
        reply(std::string(LockedHostAccessError(LockedHostAccessError::Code::payloadTooLarge).what()));
        return;
    }
    std::optional<kestrand::LockedCaptureRequest> request;
    try {
        request = olvista::decodeJson<kestrand::LockedCaptureRequest>(requestJson);
    } catch (const std::exception& error) {
        reply(std::string(error.what()));
        return;
    }
    asio::co_spawn(
        mainExecutor_,
        [weak = weak_from_this(), request = std::move(*request),
         reply = std::move(reply)]() -> asio::awaitable<void> {
            std::optional<std::string> failure;
            try {
                const auto self = weak.lock();
                if (!self)
                    throw olvista::cancellationError();
                co_await self->beginCapture(request);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            reply(std::move(failure));
        },
        asio::detached);
}

void FeradinController::stopCapture(std::function<void()> reply) {
    ++captureGeneration_;
    tearDownCapture();
    reply();
}

void FeradinController::requestKeyframe() {
    if (encoder_)
        encoder_->requestKeyframe();
}

void FeradinController::physicalInteractionPreventsRelock(std::function<void(bool)> reply) {
    reply(physicalInteractionMonitor_.physicalInteractionPreventsRelock());
}

}  // namespace feradin

/*
 * Adapts a shared `QUICFeatureTransferAdapter` to the `AuthenticatedQUICTransferPort` interface
 * that the session transport uses. Each of the three operations moves its arguments to the adapter
 * and awaits the adapter's own operation, so results and exceptions pass through unchanged.
 */
#include "kestrand/locked-session/AuthenticatedQUICTransferPort.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

class FeatureTransferAdapterPort final : public AuthenticatedQUICTransferPort {
public:
    // Owns a shared reference, so the adapter outlives the port's last user.
    explicit FeatureTransferAdapterPort(std::shared_ptr<QUICFeatureTransferAdapter> adapter)
        : adapter_(std::move(adapter)) {}

    asio::awaitable<void> send(olvista::ControlMessage message, std::uint64_t generation,
                               SendImplementation sendImplementation, bool waitsForCompletion) override {
        auto op =
            adapter_->send(std::move(message), generation, std::move(sendImplementation), waitsForCompletion);
        co_await std::move(op);
    }
    asio::awaitable<std::optional<olvista::ControlMessage>> receive(olvista::QUICControlMessage message,
                                                                    std::uint64_t generation) override {
        auto op = adapter_->receive(std::move(message), generation);
        // Nullopt means the adapter consumed the message; otherwise the returned message goes back
        // to the caller to dispatch.
        co_return co_await std::move(op);
    }
    asio::awaitable<void> close() override {
        auto op = adapter_->close();
        co_await std::move(op);
    }

private:
    std::shared_ptr<QUICFeatureTransferAdapter> adapter_;
};

}  // namespace

// Always returns a new port; a null adapter is not checked here.
std::shared_ptr<AuthenticatedQUICTransferPort> AuthenticatedQUICTransferPort::over(
    std::shared_ptr<QUICFeatureTransferAdapter> adapter) {
    return std::make_shared<FeatureTransferAdapterPort>(std::move(adapter));
}

}  // namespace kestrand

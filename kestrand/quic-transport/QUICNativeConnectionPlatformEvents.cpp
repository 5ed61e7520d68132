/*
 * Subscribes to the platform connection's state and path updates and turns them into transitions
 * on the shared connection state. A transition either terminates the connection with a chosen
 * code, marks it ready, records a path, or arms path recovery. The callbacks capture copies of the
 * state, recovery, configuration and remote-host holder. They hold the platform connection only
 * weakly, so the callbacks stored on it do not keep it alive. Arming recovery starts a
 * pathRecoveryWindow timer that terminates with pathUnavailable unless a satisfied path cancels it
 * first.
 */
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;

}  // namespace

void QUICNativeConnection::installHandlers() {
    auto state = state_;
    auto recovery = pathRecovery_;
    auto authority = configuration_.authorityIsCurrent;
    auto policy = configuration_.pathPolicy;
    auto clock = configuration_.clock;
    auto remoteHost = remoteHost_;
    auto keepalive = configuration_.keepalive;
    auto peerAuthenticationFailed = configuration_.peerAuthenticationFailed;
    std::weak_ptr<platform::QuicConnection> weakConnection = connection_;
    std::weak_ptr<QUICNativeConnectionState> weakState = state_;

    // Does nothing once terminal. The timer holds the state weakly and checks again that the
    // connection is not terminal before terminating.
    auto report = [state, recovery, clock, weakState](const char* /*reason*/) {
        if (state->terminalError()) {
            return;
        }
        recovery->arm(clock, pathRecoveryWindow, [weakState] {
            if (auto s = weakState.lock(); s && !s->terminalError()) {
                s->terminate(Code::pathUnavailable);
            }
        });
    };
    auto currentPath = [weakConnection]() -> std::optional<platform::NetPath> {
        auto connection = weakConnection.lock();
        return connection ? connection->currentPath() : std::nullopt;
    };

    connection_->onStateUpdate([=](const platform::QuicConnection::State& update) {
        using Kind = platform::QuicConnection::State::Kind;
        switch (update.kind) {
            case Kind::setup:
            case Kind::preparing:
                return;
            case Kind::waiting: {
                const auto path = currentPath();
                // Cancellation wins over permission errors. An unsatisfied path starts recovery
                // only on a connection that is already ready; a waiting update before readiness
                // changes nothing.
                if (update.error && isPlatformError(*update.error, std::errc::operation_canceled)) {
                    state->terminate(Code::cancelled);
                } else if ((update.error && isPermissionDenied(*update.error)) ||
                           isLocalNetworkDenied(path)) {
                    state->terminate(Code::permissionDenied);
                } else if (state->isReady() && !pathIsSatisfied(path)) {
                    report("waiting");
                }
                return;
            }
            case Kind::failed:
                // A lost authority is reported as cancelled before any authentication or network
                // cause is considered.
                if (!authority()) {
                    state->terminate(Code::cancelled);
                } else if (peerAuthenticationFailed && peerAuthenticationFailed()) {
                    state->terminate(Code::authenticationFailed);
                } else if (update.error) {
                    state->terminate(nativeErrorFromNetwork(*update.error).code);
                } else {
                    state->terminate(Code::connectionFailed);
                }
                return;
            case Kind::cancelled:
                state->terminate(Code::cancelled);
                return;
            case Kind::ready:
                break;
        }
        // Readiness.
        if (!authority()) {
            state->terminate(Code::cancelled);
            return;
        }
        auto connection = weakConnection.lock();
        const auto path = currentPath();
        if (!path || !policy(*path)) {
            state->terminate(isLocalNetworkDenied(path) ? Code::permissionDenied : Code::pathUnavailable);
            return;
        }
        const auto alpn = connection ? connection->negotiatedAlpn() : std::nullopt;
        if (!alpn || *alpn != Identifiers::applicationProtocol) {
            state->terminate(Code::invalidProtocol);
            return;
        }
        // connection is non-null here, because a null connection gives no ALPN and has already
        // returned.
        if (auto remote = connection->remoteEndpoint()) {
            std::lock_guard lock(remoteHost->mutex);
            remoteHost->value = remote->address().to_string();
        }
        if (keepalive) {
            connection->setKeepAlive(*keepalive);
        }
        state->updatePath(*path);
        state->markReady();
        // A ready connection on an unsatisfied path arms recovery instead of failing.
        if (pathIsSatisfied(path)) {
            recovery->cancel();
        } else {
            report("readyUnsatisfied");
        }
    });

    connection_->onPathUpdate([=](const platform::NetPath& path) {
        // Recorded first; updatePath ignores the path once the state is terminal.
        state->updatePath(path);
        if (!authority()) {
            state->terminate(Code::cancelled);
        } else if (isLocalNetworkDenied(path)) {
            state->terminate(Code::permissionDenied);
        } else if (policy(path)) {
            if (pathIsSatisfied(path)) {
                recovery->cancel();
            } else if (state->isReady()) {
                report("pathUnsatisfied");
            }
        } else if (state->isReady() && path.usesInterfaceType(platform::InterfaceType::cellular)) {
            report("cellularHandover");
        } else {
            state->terminate(Code::pathUnavailable);
        }
    });
}

}  // namespace kestrand

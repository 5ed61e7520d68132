#include "kestrand/daemon/KestrandProgram.hpp"
#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "platform/session/SdLoginConsoleUserSource.hpp"

int main() {
    platform::SdLoginConsoleUserSource consoleUsers;
    return kestrand::runKestrand(
        platform::PeerVerifier::installed(), consoleUsers, [](asio::any_io_executor executor) {
            // The session layer's peer sessions are not assembled in this build: the service listens and
            // answers identity requests, and refuses sessions until they are.
            return kestrand::LockedHostNetworkServiceAssembly::factory(std::move(executor), nullptr);
        });
}

/*
 * Runs the host program with the installed peer verifier, console users from sd-login, and the
 * network service assembly built on the program's executor.
 */
#include "kestrand/daemon/KestrandProgram.hpp"
#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "platform/session/SdLoginConsoleUserSource.hpp"

int main() {
    platform::SdLoginConsoleUserSource consoleUsers;
    return kestrand::runKestrand(
        platform::PeerVerifier::installed(), consoleUsers, [](asio::any_io_executor executor) {
            return kestrand::LockedHostNetworkServiceAssembly::factory(std::move(executor));
        });
}

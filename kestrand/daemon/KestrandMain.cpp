#include "kestrand/daemon/KestrandProgram.hpp"
#include "platform/session/SdLoginConsoleUserSource.hpp"

int main() {
    platform::SdLoginConsoleUserSource consoleUsers;
    return kestrand::runKestrand(platform::PeerVerifier::installed(), consoleUsers);
}

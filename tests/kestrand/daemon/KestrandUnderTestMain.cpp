// The host service program as the end-to-end tests run it: the same program, except that the peer
// programs are the test executable (owned by whoever built it) and the console user is the user
// running the test, since build machines have neither installed programs nor a login manager.
#include <unistd.h>

#include "kestrand/daemon/KestrandProgram.hpp"
#include "tests/fakes/FakeConsoleUserSource.hpp"

int main() {
    const platform::PeerVerifier verifier(
        {
            {"com.quendal.Brivon", KESTRAND_TEST_PEER_PATH},
            {"com.quendal.Brivon.LoginWindowAgent", KESTRAND_TEST_PEER_PATH},
        },
        ::getuid());
    fakes::FakeConsoleUserSource consoleUsers;
    consoleUsers.setUser(::getuid(), "tester");
    return kestrand::runKestrand(verifier, consoleUsers);
}

#pragma once

#include "platform/ipc/PeerVerifier.hpp"
#include "platform/session/ConsoleUserSource.hpp"

namespace kestrand {

// The host service's program: creates the controller on the main thread's executor, resumes the
// application service and then the agent service, and runs until the service manager stops it
// (SIGTERM or SIGINT). Returns the exit status; 1 when a service cannot be opened.
int runKestrand(const platform::PeerVerifier& verifier, platform::ConsoleUserSource& consoleUsers);

}  // namespace kestrand

#pragma once

#include <filesystem>

#include "platform/ipc/PeerVerifier.hpp"

namespace feradin {

// The agent's program once it knows it runs at the login window: it opens the X display that
// DISPLAY and XAUTHORITY name, connects to the host service's agent socket at `socketPath` (whose
// peer must satisfy `verifier`) and serves the host until the process ends. Returns the exit
// status; throws when the display or the machine's facilities cannot be opened.
int runFeradin(const std::filesystem::path& socketPath, const platform::PeerVerifier& verifier);

}  // namespace feradin

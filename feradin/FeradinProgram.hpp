#pragma once

#include <filesystem>
#include <optional>

#include "platform/ipc/PeerVerifier.hpp"
#include "platform/session/GreeterDisplay.hpp"

namespace feradin {

// The agent's program once it knows it runs at the login window: it opens the X display that
// DISPLAY and XAUTHORITY name, connects to the host service's agent socket at `socketPath` (whose
// peer must satisfy `verifier`) and serves the host until the process ends. Returns the exit
// status; throws when the display or the machine's facilities cannot be opened.
int runFeradin(const std::filesystem::path& socketPath, const platform::PeerVerifier& verifier);

// Points the X libraries at the login screen: DISPLAY and XAUTHORITY stay as the service unit set
// them (an override); what is unset comes from `greeter`'s display and the authority file its X
// server was started with. Returns false when no display is known either way.
bool adoptGreeterDisplay(const std::optional<platform::GreeterDisplay::Session>& greeter,
                         const std::filesystem::path& processRoot = "/proc");

}  // namespace feradin

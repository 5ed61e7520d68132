#pragma once

#include <optional>
#include <string>

#include "platform/capture/ScreenCaptureSource.hpp"

namespace platform {

// The X display of the login screen: `displayName` as an X client names it (":0"), or the
// DISPLAY of the environment when absent.
class X11ScreenCaptureSource final : public ScreenCaptureSource {
public:
    explicit X11ScreenCaptureSource(std::optional<std::string> displayName = std::nullopt)
        : displayName_(std::move(displayName)) {}

    // The connected RandR outputs with a mode, or the whole screen (identifier "0") when there are
    // none. X11 has no windows to exclude, so the window list is always empty.
    ShareableContent shareableContent() override;
    std::unique_ptr<ScreenCaptureStream> makeStream(const CaptureDisplay& display,
                                                    const CaptureConfiguration& configuration,
                                                    CaptureOutput output) override;

private:
    std::optional<std::string> displayName_;
};

}  // namespace platform

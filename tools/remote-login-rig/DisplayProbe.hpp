#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace remotelogin {

// What the screen shows, as an X client reads it: 8-bit RGB, width × height × 3.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    // BT.709 video-range luma of each pixel, as the host's encoder computes it.
    std::vector<std::uint8_t> luma() const;
};

// PSNR in dB of two equally sized 8-bit planes; infinity when they are equal, 0 when the sizes differ.
double peakSignalToNoiseRatio(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// A connection to the rig's display that reads the screen and the input state.
class DisplayProbe {
public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit DisplayProbe(const std::string& display);
    ~DisplayProbe();
    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;

    // The root window's pixels with the pointer's cursor drawn over them, as a viewer sees them.
    Screenshot screenshot();
    // The keycodes the server holds down now.
    std::vector<int> keysDown();
    // The pointer buttons (1-5) held down now.
    std::vector<int> buttonsDown();
    // While true, the display refuses every new local connection (clients already connected, this
    // one included, go on). Throws std::runtime_error when the server refuses the change.
    void refuseNewConnections(bool refuses);

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace remotelogin

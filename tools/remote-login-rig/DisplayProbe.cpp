/*
 * Reads the rig's X display through one xcb connection: screenshots of the root window with the
 * cursor composited over them, the keys and pointer buttons held down, and the server's local-host
 * access entry. Each reply xcb allocates is freed through `Reply`. `Screenshot::luma` turns pixels
 * into a luma plane, and `peakSignalToNoiseRatio` compares two such planes, so a test can measure
 * how close a viewer's picture is to the screen.
 */
#include "tools/remote-login-rig/DisplayProbe.hpp"

#include <xcb/xfixes.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace remotelogin {
namespace {

// Owns an xcb reply, which must be released with free.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

}  // namespace

std::vector<std::uint8_t> Screenshot::luma() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
    for (std::size_t index = 0; index < out.size(); ++index) {
        const double r = rgb[index * 3];
        const double g = rgb[index * 3 + 1];
        const double b = rgb[index * 3 + 2];
        // Video-range scaling: black gives 16 and white (255 in each channel) gives 16 + 219 =
        // 235, since the three weights sum to 1.
        const double y = 16.0 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0;
        out[index] = static_cast<std::uint8_t>(std::lround(y));
    }
    return out;
}

double peakSignalToNoiseRatio(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Empty planes return 0 as well, since there is no mean error to take.
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t index = 0; index < a.size(); ++index) {
        const double difference = static_cast<double>(a[index]) - b[index];
        sum += difference * difference;
    }
    if (sum == 0) {
        return std::numeric_limits<double>::infinity();
    }
    const double meanSquare = sum / static_cast<double>(a.size());
    // Example: a mean square error of 1 gives 10·log10(65025) ≈ 48.1 dB, and a larger error gives
    // less.
    return 10.0 * std::log10(255.0 * 255.0 / meanSquare);
}

DisplayProbe::DisplayProbe(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so it is checked and still has
    // to be disconnected.
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot open display " + display);
    }
    // Takes the first screen of the setup; the pointer stays valid for the connection's life.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // XFixes must be told the client's version before any other XFixes request, such as the cursor
    // image below; the reply itself is freed at once.
    own(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 4, 0), nullptr));
}

DisplayProbe::~DisplayProbe() {
    xcb_disconnect(connection_);
}

Screenshot DisplayProbe::screenshot() {
    Screenshot shot;
    shot.width = screen_->width_in_pixels;
    shot.height = screen_->height_in_pixels;
    shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
    // Row bands keep each request under the server's request size.
    constexpr int band = 64;
    // On a 1080-row screen this makes 16 bands of 64 rows and a last band of 1080 − 1024 = 56
    // rows.
    for (int top = 0; top < shot.height; top += band) {
        const int rows = std::min(band, shot.height - top);
        auto image = own(xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0,
                          static_cast<std::int16_t>(top), static_cast<std::uint16_t>(shot.width),
                          static_cast<std::uint16_t>(rows), ~0u),
            nullptr));
        // The copy below reads 4 bytes a pixel, in blue, green, red, padding order, so a reply
        // shorter than width × rows × 4 is refused.
        if (!image || xcb_get_image_data_length(image.get()) < shot.width * rows * 4) {
            throw std::runtime_error("cannot read the screen");
        }
        const std::uint8_t* pixels = xcb_get_image_data(image.get());
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < shot.width; ++column) {
                const std::uint8_t* bgrx = pixels + (static_cast<std::size_t>(row) * shot.width + column) * 4;
                std::uint8_t* out =
                    &shot.rgb[((static_cast<std::size_t>(top) + row) * shot.width + column) * 3];
                out[0] = bgrx[2];
                out[1] = bgrx[1];
                out[2] = bgrx[0];
            }
        }
    }
    // The cursor: premultiplied ARGB, its hot spot at the pointer.
    auto cursor = own(
        xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr));
    if (cursor) {
        const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
        // The image's top-left corner is the pointer position minus the hot spot, so the hot-spot
        // pixel lands on the pointer.
        const int left = cursor->x - cursor->xhot;
        const int top = cursor->y - cursor->yhot;
        for (int row = 0; row < cursor->height; ++row) {
            for (int column = 0; column < cursor->width; ++column) {
                const int x = left + column;
                const int y = top + row;
                // Parts of the cursor that fall off the screen are skipped.
                if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) {
                    continue;
                }
                const std::uint32_t pixel = argb[row * cursor->width + column];
                const std::uint32_t alpha = pixel >> 24;
                std::uint8_t* out = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
                for (int channel = 0; channel < 3; ++channel) {
                    // Channels 0, 1 and 2 shift by 16, 8 and 0, which reads red, green and blue
                    // out of ARGB.
                    const std::uint32_t source = (pixel >> (16 - 8 * channel)) & 0xFF;
                    // Premultiplied "over": the source already carries its alpha, so only the
                    // screen is scaled. Example: alpha 128 and source 100 over screen 200 gives
                    // 100 + 200·127/255 = 100 + 99 = 199.
                    out[channel] = static_cast<std::uint8_t>(source + out[channel] * (255 - alpha) / 255);
                }
            }
        }
    }
    return shot;
}

std::vector<int> DisplayProbe::keysDown() {
    std::vector<int> keys;
    auto map = own(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (!map) {
        throw std::runtime_error("cannot read the keyboard state");
    }
    // X never uses keycodes below 8; a key is down while bit keycode%8 of byte keycode/8 is set.
    for (int keycode = 8; keycode < 256; ++keycode) {
        if ((map->keys[keycode / 8] >> (keycode % 8)) & 1) {
            keys.push_back(keycode);
        }
    }
    return keys;
}

std::vector<int> DisplayProbe::buttonsDown() {
    std::vector<int> buttons;
    auto pointer =
        own(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, screen_->root), nullptr));
    if (!pointer) {
        throw std::runtime_error("cannot read the pointer state");
    }
    for (int button = 1; button <= 5; ++button) {
        // Button n is held while the mask bit n−1 places above XCB_BUTTON_MASK_1 is set.
        if (pointer->mask & (XCB_BUTTON_MASK_1 << (button - 1))) {
            buttons.push_back(button);
        }
    }
    return buttons;
}

void DisplayProbe::refuseNewConnections(bool refuses) {
    // The server lets local clients in through its "local host" entry (family 252, no address)
    // while access control is on; removing that entry turns them away.
    constexpr std::uint8_t familyLocalHost = 252;
    // Checked requests deliver their errors to this call instead of the event queue.
    const auto hosts = xcb_change_hosts_checked(
        connection_, refuses ? XCB_HOST_MODE_DELETE : XCB_HOST_MODE_INSERT, familyLocalHost, 0, nullptr);
    // Access control is switched on in both modes, so the host list decides who may connect.
    const auto control = xcb_set_access_control_checked(connection_, XCB_ACCESS_CONTROL_ENABLE);
    // Each check waits for its reply in turn, and the first error found is thrown.
    for (const auto cookie : {hosts, control}) {
        if (auto error = own(xcb_request_check(connection_, cookie))) {
            throw std::runtime_error("the display refused to change its access control (error " +
                                     std::to_string(error->error_code) + ")");
        }
    }
}

}  // namespace remotelogin

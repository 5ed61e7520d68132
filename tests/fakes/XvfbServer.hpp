#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// A private X server for a test: Xvfb picks a free display number itself and reports it on a pipe
// (-displayfd), so parallel tests never race for one. Stopped on destruction.
class XvfbServer {
public:
    // None when Xvfb is not installed or does not come up within a few seconds. `extraArguments`
    // go to the server as they are (for instance "-auth" and a file).
    static std::unique_ptr<XvfbServer> start(int width = 320, int height = 240,
                                             std::vector<std::string> extraArguments = {}) {
        int fds[2];
        if (pipe(fds) != 0) {
            return nullptr;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const std::string displayFd = std::to_string(fds[1]);
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return nullptr;
        }
        if (pid == 0) {
            // The server dies with the test, even when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<std::string> arguments = {"Xvfb", "-displayfd", displayFd, "-screen", "0",
                                                  screen, "-nolisten",  "tcp",     "-br",     "-noreset"};
            arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
            std::vector<char*> argv;
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        while (poll(&readable, 1, 10'000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number.push_back(c);
        }
        close(fds[0]);
        auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
        if (number.empty()) {
            return nullptr;
        }
        return server;
    }

    ~XvfbServer() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    const std::string& displayName() const { return displayName_; }

private:
    XvfbServer(pid_t pid, std::string displayName) : pid_(pid), displayName_(std::move(displayName)) {}

    pid_t pid_;
    std::string displayName_;
};

// A client that draws on the test display: one window with filled rectangles.
class X11Painter {
public:
    struct Rect {
        std::int16_t x, y;
        std::uint16_t width, height;
        std::uint32_t rgb;
    };

    explicit X11Painter(const std::string& displayName) {
        connection_ = xcb_connect(displayName.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~X11Painter() { xcb_disconnect(connection_); }

    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    // Creates and shows a window filled with `background`.
    void openWindow(Rect frame) {
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {frame.rgb, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, frame.x, frame.y,
                          frame.width, frame.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        sync();
    }

    // Fills a rectangle of the window (window coordinates).
    void fill(Rect rect) {
        const std::uint32_t colour[] = {rect.rgb};
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, colour);
        const xcb_rectangle_t r{rect.x, rect.y, rect.width, rect.height};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &r);
        sync();
    }

    void warpPointer(std::int16_t x, std::int16_t y) {
        xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
        sync();
    }

    // Waits until the server has handled everything sent so far.
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace fakes

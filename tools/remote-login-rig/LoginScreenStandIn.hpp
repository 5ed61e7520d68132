#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/remote-login-rig/RigProcess.hpp"

namespace remotelogin {

// What the login-screen stand-in has reported so far: the events that reached its window and the
// state of its password field and button.
struct StandInState {
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        int centreX() const { return x + width / 2; }
        int centreY() const { return y + height / 2; }
    };
    struct Key {
        bool pressed = false;
        int keycode = 0;
        unsigned state = 0;  // the X modifier and button mask at the event
        std::string text;    // what the press typed (empty for releases and keys that type nothing)
    };
    struct Button {
        bool pressed = false;
        int button = 0;
        int x = 0, y = 0;  // screen coordinates
        unsigned state = 0;
    };

    bool ready = false;
    int width = 0, height = 0;
    Area field;
    Area button;
    // What has the keyboard focus: "password-field", "none", or empty before the first report.
    std::string focus;
    std::string fieldText;
    std::vector<std::string> submitted;
    unsigned loginClicks = 0;
    // Pictures of the animation drawn so far.
    unsigned animatedFrames = 0;
    std::vector<Key> keys;
    std::vector<Button> buttons;
    std::set<int> keysDown;
    std::set<int> buttonsDown;
};

// The stand-in program on a display, with its report read as it comes.
class LoginScreenStandIn {
public:
    // Starts `program` on `display` (animated when `animates`), with `environment` added to its
    // own; the state's `ready` tells when its window is up.
    LoginScreenStandIn(const std::string& program, const std::string& display, bool animates = false,
                       const std::map<std::string, std::string>& environment = {});
    ~LoginScreenStandIn();

    // Stops the program (see RigProcess::stop) and reads its report to the end; once is enough.
    void stop();
    // Whether the program outlived its grace after SIGTERM when it was stopped.
    bool ignoredTermination() const { return process_->ignoredTermination(); }

    StandInState state() const;
    // Waits until `done` holds for the reported state or `limit` passes; returns `done`'s last answer.
    bool waitUntil(const std::function<bool(const StandInState&)>& done,
                   std::chrono::milliseconds limit) const;

private:
    void read();
    void parse(const std::string& line);

    std::unique_ptr<RigProcess> process_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    StandInState state_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace remotelogin

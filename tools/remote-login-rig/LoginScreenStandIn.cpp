#include "tools/remote-login-rig/LoginScreenStandIn.hpp"

#include <unistd.h>

#include <sstream>

namespace remotelogin {
namespace {

// Hex text to bytes, two digits a byte: "4142" gives "AB". A lone "-" gives empty text, and an odd
// last digit is dropped.
std::string unhex(const std::string& text) {
    if (text == "-") {
        return {};
    }
    std::string out;
    for (std::size_t index = 0; index + 1 < text.size(); index += 2) {
        out.push_back(static_cast<char>(std::stoi(text.substr(index, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

LoginScreenStandIn::LoginScreenStandIn(const std::string& program, const std::string& display, bool animates,
                                       const std::map<std::string, std::string>& environment) {
    RigProcess::Options options;
    options.environment = environment;
    options.arguments = {program, display};
    if (animates) {
        options.arguments.emplace_back("--animate");
    }
    options.pipesOutput = true;
    options.unset = {"XAUTHORITY"};
    process_ = std::make_unique<RigProcess>(options);
    // The thread is started last, once `process_` exists, because `read` uses its output
    // descriptor.
    reader_ = std::thread([this] { read(); });
}

LoginScreenStandIn::~LoginScreenStandIn() {
    stop();
}

void LoginScreenStandIn::stop() {
    process_->stop();  // closes the pipe's other end, so the reader sees its end
    // After the first join the thread is not joinable, so the destructor's call after an explicit
    // `stop` only stops the process again.
    if (reader_.joinable()) {
        reader_.join();
    }
}

StandInState LoginScreenStandIn::state() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

bool LoginScreenStandIn::waitUntil(const std::function<bool(const StandInState&)>& done,
                                   std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Also wakes once the report has ended, since no later line could make `done` hold. The value
    // returned is `done`'s answer, not whether the wait timed out.
    changed_.wait_for(lock, limit, [&] { return done(state_) || ended_; });
    return done(state_);
}

void LoginScreenStandIn::read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto count = ::read(process_->output(), buffer, sizeof buffer);
        // Zero means the output was closed, as when the process ends; an error also ends the
        // reading.
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t newline = 0;
        // A line still missing its newline stays in `pending` until more bytes arrive; if the pipe
        // closes first, it is never parsed.
        while ((newline = pending.find('\n')) != std::string::npos) {
            const auto line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // The lock is taken per line, so waiters are woken after each line is applied.
            const std::lock_guard lock(mutex_);
            parse(line);
            changed_.notify_all();
        }
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void LoginScreenStandIn::parse(const std::string& line) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    auto& s = state_;
    // Each line starts with its kind and the fields after it are read in order; a line of unknown
    // kind changes nothing.
    if (kind == "ready") {
        fields >> s.width >> s.height >> s.field.x >> s.field.y >> s.field.width >> s.field.height >>
            s.button.x >> s.button.y >> s.button.width >> s.button.height;
        s.ready = true;
    } else if (kind == "key-press" || kind == "key-release") {
        StandInState::Key key;
        key.pressed = kind == "key-press";
        // `keysDown` is a set, so a key pressed twice and released once is no longer down.
        fields >> key.keycode >> key.state;
        if (key.pressed) {
            std::string text;
            fields >> text;
            key.text = unhex(text);
            s.keysDown.insert(key.keycode);
        } else {
            s.keysDown.erase(key.keycode);
        }
        s.keys.push_back(std::move(key));
    } else if (kind == "button-press" || kind == "button-release") {
        StandInState::Button button;
        button.pressed = kind == "button-press";
        fields >> button.button >> button.x >> button.y >> button.state;
        if (button.pressed) {
            s.buttonsDown.insert(button.button);
        } else {
            s.buttonsDown.erase(button.button);
        }
        s.buttons.push_back(button);
    } else if (kind == "field") {
        std::string text;
        fields >> text;
        s.fieldText = unhex(text);
    } else if (kind == "focus") {
        fields >> s.focus;
    } else if (kind == "login-clicked") {
        fields >> s.loginClicks;
    } else if (kind == "animated") {
        fields >> s.animatedFrames;
    } else if (kind == "submitted") {
        std::string text;
        fields >> text;
        s.submitted.push_back(unhex(text));
    }
}

}  // namespace remotelogin

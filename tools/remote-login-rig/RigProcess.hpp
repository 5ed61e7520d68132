#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildTermination.hpp"

namespace remotelogin {

// A program the rig started, in its own process. It dies with the thread that started it (so no
// program outlives a crashed test), and is stopped when this object goes.
class RigProcess {
public:
    struct Options {
        std::vector<std::string> arguments;  // the program's path first
        // Variables set (or replaced) on top of this process's environment.
        std::map<std::string, std::string> environment;
        // Variables removed from the inherited environment.
        std::vector<std::string> unset;
        // The child's stdout becomes a pipe whose read end `output()` returns.
        bool pipesOutput = false;
        // The child's stdout and stderr go to /dev/null.
        bool silent = false;
        // A descriptor the child keeps open under its number (for Xvfb's -displayfd); -1 for none.
        int inheritedDescriptor = -1;
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit RigProcess(const Options& options);
    ~RigProcess();
    RigProcess(const RigProcess&) = delete;
    RigProcess& operator=(const RigProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The read end of the child's stdout when it was piped (owned by this object); -1 otherwise.
    int output() const { return output_; }
    bool isRunning();
    // SIGTERM, then SIGKILL if the program has not ended within `grace` (which allows for the leak
    // check at its exit under the sanitizers). Returns the exit status, or -1 when it did not exit
    // normally.
    int stop(std::chrono::milliseconds grace = testsupport::terminationGrace);
    // Whether `stop` had to SIGKILL the program because it outlived its grace after SIGTERM.
    bool ignoredTermination() const { return ignoredTermination_; }
    // SIGKILL at once.
    void kill();
    // Waits at most `limit` for the program to end by itself; true when it has.
    bool waitForExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = 0;
    int pidDescriptor_ = -1;
    int output_ = -1;
    int status_ = -1;
    bool ignoredTermination_ = false;
};

}  // namespace remotelogin

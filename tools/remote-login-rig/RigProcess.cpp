#include "tools/remote-login-rig/RigProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace remotelogin {
namespace {

// Closes the descriptors first...last (async-signal-safe: called between fork and exec).
void closeDescriptors(unsigned first, unsigned last) {
    if (first > last) {
        return;
    }
    if (::syscall(SYS_close_range, first, last, 0) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long descriptor = first; descriptor < limit && descriptor <= static_cast<long>(last);
             ++descriptor) {
            ::close(static_cast<int>(descriptor));
        }
    }
}

}  // namespace

RigProcess::RigProcess(const Options& options) {
    if (options.arguments.empty()) {
        throw std::invalid_argument("a process needs a program");
    }
    // Everything the child needs is prepared here: between fork and exec it may only make system calls.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const auto name = variable.substr(0, variable.find('='));
        bool replaced = options.environment.contains(name);
        for (const auto& removed : options.unset) {
            replaced = replaced || removed == name;
        }
        if (!replaced) {
            environment.push_back(variable);
        }
    }
    for (const auto& [name, value] : options.environment) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arguments = options.arguments;
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipe[2] = {-1, -1};
    if (options.pipesOutput && ::pipe2(pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe: " + std::string(std::strerror(errno)));
    }
    const int null = options.silent ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("cannot fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (pipe[1] >= 0) {
            ::dup2(pipe[1], STDOUT_FILENO);
        } else if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
        }
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        // Nothing else of this process crosses over: a socket it left open without close-on-exec
        // would otherwise live on in the program (and be taken for the program's own).
        const int kept = options.inheritedDescriptor;
        if (kept > STDERR_FILENO) {
            ::fcntl(kept, F_SETFD, 0);
            closeDescriptors(STDERR_FILENO + 1, kept - 1);
            closeDescriptors(kept + 1, ~0u);
        } else {
            closeDescriptors(STDERR_FILENO + 1, ~0u);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (null >= 0) {
        ::close(null);
    }
    if (pipe[1] >= 0) {
        ::close(pipe[1]);
        output_ = pipe[0];
    }
    pidDescriptor_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

RigProcess::~RigProcess() {
    stop();
    if (output_ >= 0) {
        ::close(output_);
    }
}

bool RigProcess::waitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return true;
    }
    if (pidDescriptor_ >= 0) {
        pollfd ended{pidDescriptor_, POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
    }
    int status = 0;
    const auto waited = ::waitpid(pid_, &status, pidDescriptor_ >= 0 ? 0 : WNOHANG);
    if (waited != pid_) {
        return false;
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = 0;
    if (pidDescriptor_ >= 0) {
        ::close(pidDescriptor_);
        pidDescriptor_ = -1;
    }
    return true;
}

bool RigProcess::isRunning() {
    return pid_ > 0 && !waitForExit(std::chrono::milliseconds(0));
}

int RigProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(grace)) {
            ignoredTermination_ = true;
            kill();
        }
    }
    return status_;
}

void RigProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = -1;
        pid_ = 0;
        if (pidDescriptor_ >= 0) {
            ::close(pidDescriptor_);
            pidDescriptor_ = -1;
        }
    }
}

}  // namespace remotelogin

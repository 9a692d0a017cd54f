// What the dialog tests that run X servers of their own share: running a
// program, and the private server with the resources a desktop publishes.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a command with the environment given on top of this one; gives its pid
// and, when asked, pipes to its standard input and from its standard output.
[[maybe_unused]] pid_t Spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            int* input, int* output, int keepOpen = -1)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((input && pipe(in) != 0) || (output && pipe(out) != 0))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (input) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
        }
        if (output) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
        }
        for (const std::string& setting : environment) {
            std::size_t equals = setting.find('=');
            if (equals == std::string::npos)
                unsetenv(setting.c_str());
            else
                setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        for (int fd = 3; fd < 256; fd++)
            if (fd != keepOpen)
                close(fd);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (input) {
        close(in[0]);
        *input = in[1];
    }
    if (output) {
        close(out[1]);
        *output = out[0];
    }
    return pid;
}

[[maybe_unused]] std::string ReadLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

[[maybe_unused]] std::string ReadAll(int fd)
{
    std::string all;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return all;
}

[[maybe_unused]] int Wait(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An X server of the test's own, so that its resources touch no other test;
// kept from resetting, which would drop them when the last client leaves.
class PrivateServer {
public:
    explicit PrivateServer(const std::string& screen = "1280x1024x24")
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", screen,
                      "-nolisten", "tcp", "-noreset"},
                     {}, nullptr, nullptr, ready[1]);
        close(ready[1]);
        std::string number = ReadLine(ready[0]);
        close(ready[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~PrivateServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Wait(pid_);
        }
    }
    const std::string& name() const { return display_; }

    // The resources a desktop publishes, as xrdb leaves them; none when empty.
    bool SetResources(const std::string& text)
    {
        Display* display = XOpenDisplay(display_.c_str());
        if (display == nullptr)
            return false;
        Window root = DefaultRootWindow(display);
        if (text.empty())
            XDeleteProperty(display, root, XA_RESOURCE_MANAGER);
        else
            XChangeProperty(display, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
        XSync(display, False);
        XCloseDisplay(display);
        return true;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace

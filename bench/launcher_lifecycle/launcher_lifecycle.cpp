// launcher_lifecycle [--runs N] [--launcher PATH]
//
// Runs the launcher N times, each in a fresh folder, and prints per run and
// over all runs:
//   - start: from the launcher's spawn to the moment when all six of its
//     players take posts (a keepalive through PostThreadMessageA, as the pad
//     window would send);
//   - stop: from the end of the pad window to the launcher's exit, by which
//     time it has waited for all six players. The window is ended through its
//     close box (a WM_DELETE_WINDOW client message), which ends the dialog as
//     Esc does, and the clock starts when the message is sent. Where the build
//     shows no pad window, the dialog returns at once and the clock starts when
//     the sixth queue took its post, which is after the dialog has returned.
// Run it beside an X server (scripts/with-servers). It prints figures only.
#include "platform/win32.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int PLAYERS = 6;
constexpr double GOAL_MS = 100;
const char* const TITLE = "ZQPADORELLO";

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Children of parent among the processes that started after it.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= parent || pid > parent + 5000)
            continue;
        char path[64], text[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        const char* close = std::strrchr(text, ')');
        char state;
        int ppid;
        if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

bool ProcessGone(pid_t pid)
{
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return true;
    text[got] = '\0';
    const char* close = std::strrchr(text, ')');
    return close == nullptr || close[2] == 'Z' || close[2] == 'X';
}

std::set<Window> PadWindows(Display* display)
{
    std::set<Window> found;
    if (display == nullptr)
        return found;
    Window root, parent, *kids = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &kids, &count))
        return found;
    for (unsigned i = 0; i < count; i++) {
        char* name = nullptr;
        if (XFetchName(display, kids[i], &name) && name != nullptr) {
            if (std::strstr(name, TITLE) != nullptr)
                found.insert(kids[i]);
            XFree(name);
        }
    }
    if (kids != nullptr)
        XFree(kids);
    return found;
}

void Close(Display* display, Window window)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

struct Run {
    double startMs = -1; // spawn to six queues taking posts; -1 when not all six were seen
    double stopMs = -1;  // end of the dialog to the launcher's exit
    bool window = false;
    bool playersGone = false;
    int status = -1;
};

Run RunOnce(const char* launcher, Display* display)
{
    Run run;
    char folder[] = "/tmp/padorello-bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    std::set<Window> before = PadWindows(display);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(launcher), nullptr};
    pid_t pid;
    double spawned = Now();
    if (posix_spawn(&pid, launcher, &actions, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);

    // Every child that shows up is polled until its queue takes a keepalive.
    std::vector<pid_t> players;
    std::set<pid_t> ready;
    double sixthReady = 0;
    int status = 0;
    bool exited = false;
    while (!exited && static_cast<int>(ready.size()) < PLAYERS && Now() - spawned < 10) {
        for (pid_t child : ChildrenOf(pid))
            if (std::find(players.begin(), players.end(), child) == players.end())
                players.push_back(child);
        for (pid_t player : players)
            if (!ready.count(player) && PostThreadMessageA(static_cast<DWORD>(player), WM_USER, 255, 0))
                ready.insert(player);
        if (static_cast<int>(ready.size()) == PLAYERS)
            sixthReady = Now();
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (static_cast<int>(ready.size()) == PLAYERS)
        run.startMs = (sixthReady - spawned) * 1000;

    // The pad window, if this build has one, appears after the sixth start.
    double endOfDialog = sixthReady;
    Window window = 0;
    while (!exited && display != nullptr && Now() - spawned < 10) {
        std::set<Window> now = PadWindows(display);
        for (Window w : now)
            if (!before.count(w))
                window = w;
        if (window != 0)
            break;
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited)
            usleep(1000);
    }
    double exitTime = 0;
    if (window != 0) {
        run.window = true;
        usleep(100000); // let it settle: the figure is the shutdown, not the start
        endOfDialog = Now();
        Close(display, window);
    }
    if (!exited) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exitTime = Now();
    } else {
        exitTime = Now();
    }
    if (sixthReady > 0 || run.window)
        run.stopMs = (exitTime - endOfDialog) * 1000;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.playersGone = std::all_of(players.begin(), players.end(), ProcessGone);

    std::string image = std::string(folder) + "/zqpadorello.tmp";
    unlink(image.c_str());
    rmdir(folder);
    return run;
}

void Summary(const char* what, std::vector<double> values)
{
    if (values.empty()) {
        std::printf("%-6s no complete run\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-6s min %7.2f  median %7.2f  max %7.2f ms over %zu runs  (goal <= %.0f ms)\n", what,
                values.front(), values[values.size() / 2], values.back(), values.size(), GOAL_MS);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 10;
    const char* launcher = LAUNCHER_PATH;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--launcher") == 0 && i + 1 < argc)
            launcher = argv[++i];
        else {
            std::fprintf(stderr, "usage: launcher_lifecycle [--runs N] [--launcher PATH]\n");
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    std::vector<double> starts, stops;
    bool anyWindow = false;
    for (int i = 0; i < runs; i++) {
        Run run = RunOnce(launcher, display);
        std::printf("run %2d: start %8.2f ms  stop %8.2f ms  %s  status %d%s\n", i + 1, run.startMs,
                    run.stopMs, run.window ? "window" : "no window", run.status,
                    run.playersGone ? "" : "  PLAYERS LEFT RUNNING");
        if (run.startMs >= 0)
            starts.push_back(run.startMs);
        if (run.stopMs >= 0)
            stops.push_back(run.stopMs);
        anyWindow = anyWindow || run.window;
    }
    std::printf("start: from the launcher's spawn to six players whose queues take posts\n");
    Summary("start", starts);
    std::printf(anyWindow ? "stop: from the close box (as Esc) to the launcher's exit, all six ended\n"
                          : "stop: no pad window in this build; from the sixth queue taking posts "
                            "(after the dialog returned) to the launcher's exit, all six ended\n");
    Summary("stop", stops);
    if (display != nullptr)
        XCloseDisplay(display);
    return 0;
}

// The ends that come from outside the program: SIGINT, SIGTERM and SIGHUP,
// and a lost display, which the window code reports here.
//
// The signal handler only counts the request and writes a byte to a pipe
// that a modal loop watches. One event often brings several signals at once
// (a closed terminal: SIGHUP from the shell, then from the kernel; Ctrl+C
// pressed twice in a row): those are one request, and the program goes on
// with its ordered end. A user who insists (a third request, or another one
// once the first is some seconds old) ends the program as if it had no
// handler. A signal that was ignored when the program started stays ignored,
// as under nohup or in a background job.
#include "platform/internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Requests that come within this time of the first are taken as the same one.
constexpr long long ONE_REQUEST_NS = 2'000'000'000LL;
// The request that ends the program at once however soon it comes.
constexpr int FORCED_REQUEST = 3;

std::atomic<int> EndRequests{0};
std::atomic<long long> FirstRequestTime{0};
std::atomic<int> EndPipeInput{-1};
std::atomic<bool> EndAsked{false};
std::atomic<bool> Caught[NSIG] = {};
int EndPipeOutput = -1;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

long long Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void OnEndSignal(int signal)
{
    int saved = errno;
    long long now = Now();
    int request = EndRequests.fetch_add(1) + 1;
    if (request == 1) {
        FirstRequestTime = now;
    } else if (request >= FORCED_REQUEST || now - FirstRequestTime > ONE_REQUEST_NS) {
        // Delivered with the default action once this handler returns.
        std::signal(signal, SIG_DFL);
        raise(signal);
        errno = saved;
        return;
    }
    char byte = 1;
    int input = EndPipeInput;
    if (input >= 0)
        (void)!write(input, &byte, 1);
    errno = saved;
}

sigset_t EndSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : END_SIGNALS)
        sigaddset(&set, signal);
    return set;
}

} // namespace

namespace platform {

void CatchEndRequests()
{
    struct sigaction action = {};
    action.sa_handler = OnEndSignal;
    action.sa_flags = SA_RESTART;
    action.sa_mask = EndSignalSet(); // one request at a time
    for (int signal : END_SIGNALS) {
        struct sigaction before;
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        Caught[signal] = sigaction(signal, &action, nullptr) == 0;
    }
}

void IgnoreBrokenPipes()
{
    struct sigaction before;
    if (sigaction(SIGPIPE, nullptr, &before) == 0 && before.sa_handler == SIG_DFL)
        Caught[SIGPIPE] = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

void DefaultEndSignals()
{
    for (int signal : END_SIGNALS)
        if (Caught[signal])
            std::signal(signal, SIG_DFL);
    if (Caught[SIGPIPE])
        std::signal(SIGPIPE, SIG_DFL);
}

int EndRequestDescriptor()
{
    int ends[2];
    if (EndPipeOutput < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        EndPipeOutput = ends[0];
        EndPipeInput = ends[1];
    }
    return EndPipeOutput;
}

void AskEnd() { EndAsked = true; }

bool TakeEndRequest()
{
    char bytes[16];
    while (EndPipeOutput >= 0 && read(EndPipeOutput, bytes, sizeof bytes) > 0) {
    }
    if (EndRequests > 0)
        EndAsked = true;
    return EndAsked;
}

EndSignalsBlocked::EndSignalsBlocked()
{
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

EndSignalsBlocked::~EndSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

} // namespace platform

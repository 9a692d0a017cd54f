// The ends that come from outside the program: SIGINT, SIGTERM and SIGHUP,
// and a lost display, which the window code reports here.
//
// The signal handler only sets a flag and writes a byte to a pipe that a
// modal loop watches. The same signal a second time ends the program as if
// it had no handler, for a program that no longer listens.
#include "platform/internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t EndSignalled = 0;
volatile std::sig_atomic_t LastEndSignal = 0;
volatile std::sig_atomic_t EndPipeInput = -1;
int EndPipeOutput = -1;
std::atomic<bool> EndAsked{false};

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void OnEndSignal(int signal)
{
    if (LastEndSignal == signal) {
        std::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    LastEndSignal = signal;
    EndSignalled = 1;
    int saved = errno;
    char byte = 1;
    if (EndPipeInput >= 0)
        (void)!write(EndPipeInput, &byte, 1);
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
    sigemptyset(&action.sa_mask);
    for (int signal : END_SIGNALS)
        sigaction(signal, &action, nullptr);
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
    if (EndSignalled)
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

// SetTimer, each timer a timerfd on the toolkit's loop.
#include "platform/toolkit.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Raising shorter periods to this also keeps a zero elapse from reaching timerfd_settime, where a
// zero it_value would disarm the timer.
constexpr UINT MinimumTimerPeriod = 10;

struct Timer {
    HWND window;
    UINT_PTR id;
    int descriptor;
    TIMERPROC procedure;
};

// Held by pointer because the toolkit keeps each Timer's address as callback data, which must stay
// valid when the vector grows.
std::vector<std::unique_ptr<Timer>> Timers;

// A timer's descriptor became readable: however many periods have passed,
// that is one WM_TIMER.
void TimerReady(int descriptor, void* data)
{
    auto* timer = static_cast<Timer*>(data);
    std::uint64_t expirations;
    // Reading resets the expiration count, so the descriptor stops being readable. The descriptor
    // is non-blocking, so with nothing to read this fails and no tick is delivered.
    if (read(descriptor, &expirations, sizeof expirations) != sizeof expirations)
        return;
    bool ended = false;
    DLGPROC dialogProcedure = platform::DialogProcedure(timer->window, &ended);
    if (dialogProcedure == nullptr || ended)
        return;
    // Nothing touches timer after either call, so the callback may lead to DestroyTimers freeing
    // it.
    if (timer->procedure != nullptr)
        timer->procedure(timer->window, WM_TIMER, timer->id, platform::TickCount());
    else
        dialogProcedure(timer->window, WM_TIMER, timer->id, 0);
}

} // namespace

namespace platform {

void DestroyTimers(HWND window)
{
    std::erase_if(Timers, [window](const std::unique_ptr<Timer>& timer) {
        if (timer->window != window)
            return false;
        // Unregister before closing, or the loop would go on polling a closed or reused
        // descriptor. Returning true then frees the Timer that the callback pointed to.
        Fl::remove_fd(timer->descriptor);
        close(timer->descriptor);
        return true;
    });
}

} // namespace platform

extern "C" UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc)
{
    bool ended = false;
    if (platform::DialogProcedure(window, &ended) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (elapse < MinimumTimerPeriod)
        elapse = MinimumTimerPeriod;
    if (elapse > 0x7FFFFFFF)
        elapse = 0x7FFFFFFF;
    Timer* timer = nullptr;
    for (auto& existing : Timers)
        if (existing->window == window && existing->id == id)
            timer = existing.get(); // the same id starts over with the new period
    if (timer == nullptr) {
        int descriptor = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (descriptor < 0) {
            platform::SetLastErrorFromErrno(errno);
            return 0;
        }
        Timers.push_back(std::make_unique<Timer>(Timer{window, id, descriptor, timerProc}));
        timer = Timers.back().get();
        Fl::add_fd(descriptor, FL_READ, TimerReady, timer);
    }
    timer->procedure = timerProc;
    itimerspec period{};
    // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps tv_nsec below one second, as the
    // call requires.
    period.it_interval.tv_sec = elapse / 1000;
    period.it_interval.tv_nsec = static_cast<long>(elapse % 1000) * 1000000;
    // The first tick comes after one full period. Setting a running timer replaces its old
    // schedule.
    period.it_value = period.it_interval;
    timerfd_settime(timer->descriptor, 0, &period, nullptr);
    // Zero means failure, so success with id 0 reports 1.
    return id != 0 ? id : 1;
}

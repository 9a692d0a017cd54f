// What the layer's PipeWire clients (the sound stream and the MIDI input)
// share: a wait for their loop's thread to answer.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>

namespace platform {

// Waits, under loop's lock, until done() or until ms have passed; true when
// done(). The deadline is the clock's, so it holds whatever the loop's
// thread does.
template <typename Done> bool WaitOnLoop(pw_thread_loop* loop, int ms, Done done)
{
    timespec deadline;
    pw_thread_loop_get_time(loop, &deadline, std::int64_t{ms} * SPA_NSEC_PER_MSEC);
    while (!done())
        if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0)
            return done();
    return true;
}

} // namespace platform

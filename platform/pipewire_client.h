// What the layer's PipeWire clients (the sound stream and the MIDI input)
// share: a connection on a thread loop of the client's own, and the waits
// for that loop's thread to answer. Everything here is called under the
// loop's lock, with the loop's thread running.
#pragma once

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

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

// A client's connection. The client makes and starts the loop; OpenClient
// and CloseClient make and let go of the rest.
struct PipeWireClient {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    int syncSeq = 0;
    bool synced = false;  // the server has answered the last SyncClient
    bool broken = false;  // the server went away: connect again at the next call
    void (*onBroken)() = nullptr; // told on the loop's thread, when set
};

inline void OnClientCoreDone(void* data, std::uint32_t id, int seq)
{
    auto* c = static_cast<PipeWireClient*>(data);
    if (id == PW_ID_CORE && seq == c->syncSeq) {
        c->synced = true;
        pw_thread_loop_signal(c->loop, false);
    }
}

// An error on the core itself is the connection's end; one about an object
// reaches that object's own listener too.
inline void OnClientCoreError(void* data, std::uint32_t id, int, int res, const char*)
{
    auto* c = static_cast<PipeWireClient*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        c->broken = true;
        if (c->onBroken != nullptr)
            c->onBroken();
        pw_thread_loop_signal(c->loop, false);
    }
}

inline const pw_core_events ClientCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = OnClientCoreDone;
    events.error = OnClientCoreError;
    return events;
}();

// Sends a sync and waits up to ms for its answer: every event the server
// had for us before it has then come. False when the server did not answer
// in time or went away.
inline bool SyncClient(PipeWireClient& c, int ms)
{
    c.synced = false;
    c.syncSeq = pw_core_sync(c.core, PW_ID_CORE, 0);
    return WaitOnLoop(c.loop, ms, [&] { return c.synced || c.broken; }) && !c.broken;
}

inline void CloseClient(PipeWireClient& c)
{
    if (c.core != nullptr) {
        spa_hook_remove(&c.coreListener);
        pw_core_disconnect(c.core);
        c.core = nullptr;
    }
    if (c.context != nullptr) {
        pw_context_destroy(c.context);
        c.context = nullptr;
    }
    c.broken = false;
}

// Whether the running libpipewire is this release or a later one (0.3.65
// has no pw_check_library_version).
inline bool LibraryAtLeast(int major, int minor, int micro)
{
    int have[3] = {0, 0, 0};
    std::sscanf(pw_get_library_version(), "%d.%d.%d", &have[0], &have[1], &have[2]);
    int want[3] = {major, minor, micro};
    for (int i = 0; i < 3; i++)
        if (have[i] != want[i])
            return have[i] > want[i];
    return true;
}

// The properties of a context whose graph thread is real-time where the
// desktop grants it (through RLIMIT_RTPRIO or RTKit), silently normal where
// it does not. Until PipeWire 1.3.81 that is the configuration
// client-rt.conf; since then client.conf is, and the old name is taken with
// a warning on stderr. The running library decides, whatever the headers'.
inline pw_properties* RealTimeClientProperties()
{
    if (LibraryAtLeast(1, 3, 81))
        return nullptr;
    return pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
}

// Connects with the real-time configuration. 0 once the server has answered
// within ms; otherwise an errno (ENOMEM, or ECONNREFUSED for a server that
// cannot be reached or did not answer), with c closed.
inline int OpenClient(PipeWireClient& c, int ms)
{
    CloseClient(c);
    c.context = pw_context_new(pw_thread_loop_get_loop(c.loop), RealTimeClientProperties(), 0);
    if (c.context == nullptr)
        return errno == ENOMEM || errno == EAGAIN ? ENOMEM : ECONNREFUSED;
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (c.core == nullptr) {
        int error = errno == ENOMEM ? ENOMEM : ECONNREFUSED;
        CloseClient(c);
        return error;
    }
    pw_core_add_listener(c.core, &c.coreListener, &ClientCoreEvents, &c);
    if (!SyncClient(c, ms)) {
        CloseClient(c);
        return ECONNREFUSED;
    }
    return 0;
}

} // namespace platform

// midi-source NAME: a MIDI source on PipeWire, a node NAME with one MIDI
// output port, as a software instrument or the bridge of a USB kit shows on
// the graph. Prints "ready" once the port is on the graph. Each line on
// standard input is one event, its bytes in hex ("99 24 64"); each goes out
// at the start of the next graph cycle, and "sent NS" is printed for it, NS
// being that cycle's start on CLOCK_MONOTONIC. Ends at the end of its input.
#include "tests/support/graph_stream.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Main sets these up and takes them down again; OnProcess needs Port, so it must be set before the
// filter is connected.
pw_thread_loop* Loop;
pw_context* Context;
pw_core* Core;
pw_filter* Filter;
void* Port;
// Keeps "ready" to a single line: a filter can go back and forth between paused and streaming.
bool Ready = false;

std::mutex EventsLock; // tried, never waited for, on the graph's thread
// One entry for each input line that held bytes, oldest first. Main appends and OnProcess empties
// it, both under EventsLock.
std::deque<std::vector<std::uint8_t>> Events;

void OnState(void*, pw_filter_state, pw_filter_state state, const char* error)
{
    if (state == PW_FILTER_STATE_ERROR) {
        std::fprintf(stderr, "midi-source: %s\n", error != nullptr ? error : "filter error");
        std::exit(1);
    }
    // Either state may be the first one seen here, and in both the connection has got past its
    // setup.
    if ((state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) && !Ready) {
        Ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
    }
}

void OnProcess(void*, spa_io_position* position)
{
    pw_buffer* buffer = pw_filter_dequeue_buffer(Port);
    if (buffer == nullptr)
        return;
    spa_data& d = buffer->buffer->datas[0];
    if (d.data == nullptr) {
        // A buffer taken must go back even when it can't be filled, or the port would have one
        // fewer to use.
        pw_filter_queue_buffer(Port, buffer);
        return;
    }
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame;
    // The sequence is written in every cycle, with or without events, so that a reader finds a
    // valid empty one instead of stale bytes.
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    std::vector<std::vector<std::uint8_t>> sent;
    // While main holds the lock this cycle sends nothing; the events stay queued, in order, for a
    // later one.
    if (EventsLock.try_lock()) {
        while (!Events.empty()) {
            sent.push_back(std::move(Events.front()));
            Events.pop_front();
        }
        EventsLock.unlock();
    }
    for (const auto& event : sent) {
        // Offset 0 puts the event on the cycle's first frame, which is why the cycle's start is
        // its time.
        spa_pod_builder_control(&builder, 0, SPA_CONTROL_Midi);
        spa_pod_builder_bytes(&builder, event.data(), static_cast<std::uint32_t>(event.size()));
    }
    // Closing the frame completes the sequence's header, so it comes before the size is read from
    // the builder.
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    d.chunk->stride = 1;
    d.chunk->size = builder.state.offset;
    pw_filter_queue_buffer(Port, buffer);
    // Printed after the buffer is handed back, so that output can't hold it up. Events sent in one
    // cycle print the same time.
    for (std::size_t i = 0; i < sent.size(); i++)
        std::printf("sent %" PRIu64 "\n", position != nullptr ? position->clock.nsec : 0);
    if (!sent.empty())
        std::fflush(stdout);
}

const pw_filter_events FilterEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = OnState;
    events.process = OnProcess;
    return events;
}();

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: midi-source NAME\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Loop = pw_thread_loop_new("midi-source", nullptr);
    if (Loop == nullptr || pw_thread_loop_start(Loop) < 0) {
        std::fprintf(stderr, "midi-source: cannot start a PipeWire loop\n");
        return 1;
    }
    // PipeWire objects on a running loop may be touched from another thread only under this lock.
    pw_thread_loop_lock(Loop);
    Core = support::RealTimeCore(Loop, &Context);
    Filter = Core == nullptr ? nullptr
                             : pw_filter_new(Core, argv[1],
                                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY,
                                                               "Playback", PW_KEY_MEDIA_ROLE, "DSP",
                                                               PW_KEY_NODE_NAME, argv[1],
                                                               PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr));
    // The filter links this hook into its own list, so it must outlive the filter.
    static spa_hook listener;
    if (Filter != nullptr)
        pw_filter_add_listener(Filter, &listener, &FilterEvents, nullptr);
    if (Filter == nullptr) {
        std::fprintf(stderr, "midi-source: cannot reach PipeWire\n");
        return 1;
    }
    Port = pw_filter_add_port(Filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                              pw_properties_new(PW_KEY_FORMAT_DSP, "8 bit raw midi", PW_KEY_PORT_NAME, "output",
                                                nullptr),
                              nullptr, 0);
    // With RT_PROCESS the filter calls OnProcess on the data thread, hence the try_lock there.
    if (Port == nullptr || pw_filter_connect(Filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        std::fprintf(stderr, "midi-source: cannot connect the port\n");
        return 1;
    }
    pw_thread_loop_unlock(Loop);

    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::vector<std::uint8_t> event;
        char* at = line;
        char* end;
        // strtoul skips blanks and leaves end at its start when it finds no number. "99 24 64"
        // gives 0x99, 0x24 and 0x64, then stops at the newline.
        for (unsigned long byte = std::strtoul(at, &end, 16); end != at; byte = std::strtoul(at, &end, 16)) {
            event.push_back(static_cast<std::uint8_t>(byte));
            at = end;
        }
        if (event.empty())
            continue;
        std::lock_guard<std::mutex> guard(EventsLock);
        Events.push_back(std::move(event));
    }

    pw_thread_loop_lock(Loop);
    // Users go before what they use: filter, core, context.
    pw_filter_destroy(Filter);
    pw_core_disconnect(Core);
    pw_context_destroy(Context);
    pw_thread_loop_unlock(Loop);
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock is released
    // first.
    pw_thread_loop_stop(Loop);
    pw_thread_loop_destroy(Loop);
    return 0;
}

// midi-source [--bytes | --ump] NAME: a MIDI source on PipeWire, a node NAME
// with one MIDI output port, as a software instrument or the bridge of a USB
// kit shows on the graph. It speaks what the graph speaks by default: UMP
// from PipeWire 1.3.81 on, bytes before; --bytes and --ump say which. Prints
// "ready" once the port is on the graph. Each line on standard input is one
// event: its MIDI bytes in hex ("99 24 64"), or "ump" and UMP words in hex
// ("ump 40993c00 00010000", a UMP port's alone). Each goes out at the start
// of the next graph cycle, and "sent NS" is printed for it, NS being that
// cycle's start on CLOCK_MONOTONIC. Ends at the end of its input.
//
// A UMP port sends the bytes as a MIDI 1.0 device's converter does: each
// whole message one packet (channel voice or system), running status
// expanded across events, system exclusive left out.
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

bool Ump = false;
// SPA_CONTROL_UMP, which 0.3.65's headers lack.
constexpr std::uint32_t CONTROL_UMP = 4;

// One event: its body and control type.
struct Event {
    std::uint32_t type;
    std::vector<std::uint8_t> body;
};

std::mutex EventsLock; // tried, never waited for, on the graph's thread
std::deque<std::vector<Event>> Events; // each line's events, sent in one cycle

// The data bytes after a status byte.
int DataLength(std::uint8_t status)
{
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 1 : 2;
    return status == 0xF2 ? 2 : status == 0xF1 || status == 0xF3 ? 1 : 0;
}

// A byte stream cut into whole messages as UMP packets, one event each.
struct UmpConverter {
    std::uint8_t status = 0;
    std::uint8_t data[2] = {};
    int have = 0;

    void Take(std::uint8_t byte, std::vector<Event>& out)
    {
        if (byte >= 0xF8)
            return Emit(byte, 0, 0, out);
        if (byte >= 0x80) {
            have = 0;
            status = byte == 0xF0 || byte == 0xF7 ? 0 : byte;
            if (status != 0 && DataLength(status) == 0) {
                Emit(status, 0, 0, out);
                status = 0;
            }
            return;
        }
        if (status == 0)
            return;
        data[have++] = byte;
        if (have < DataLength(status))
            return;
        have = 0;
        Emit(status, data[0], DataLength(status) > 1 ? data[1] : 0, out);
        if (status >= 0xF0)
            status = 0;
    }

    static void Emit(std::uint8_t status, std::uint8_t first, std::uint8_t second, std::vector<Event>& out)
    {
        std::uint32_t type = status >= 0xF0 ? 0x1 : 0x2; // system, MIDI 1.0 channel voice; group 0
        std::uint32_t word = type << 28 | std::uint32_t{status} << 16 | std::uint32_t{first} << 8 | second;
        Event event{CONTROL_UMP, std::vector<std::uint8_t>(4)};
        std::memcpy(event.body.data(), &word, 4);
        out.push_back(std::move(event));
    }
};
UmpConverter Converter;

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
        pw_filter_queue_buffer(Port, buffer);
        return;
    }
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame;
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    std::vector<std::vector<Event>> sent;
    if (EventsLock.try_lock()) {
        while (!Events.empty()) {
            sent.push_back(std::move(Events.front()));
            Events.pop_front();
        }
        EventsLock.unlock();
    }
    for (const auto& line : sent)
        for (const Event& event : line) {
            spa_pod_builder_control(&builder, 0, event.type);
            spa_pod_builder_bytes(&builder, event.body.data(), static_cast<std::uint32_t>(event.body.size()));
        }
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    d.chunk->stride = 1;
    d.chunk->size = builder.state.offset;
    pw_filter_queue_buffer(Port, buffer);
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
    pw_init(&argc, &argv);
    Ump = platform::LibraryAtLeast(1, 3, 81);
    int first = 1;
    if (argc == 3 && (std::strcmp(argv[1], "--bytes") == 0 || std::strcmp(argv[1], "--ump") == 0)) {
        Ump = std::strcmp(argv[1], "--ump") == 0;
        first = 2;
    }
    if (argc != first + 1) {
        std::fprintf(stderr, "usage: midi-source [--bytes | --ump] NAME\n");
        return 2;
    }
    const char* name = argv[first];
    Loop = pw_thread_loop_new("midi-source", nullptr);
    if (Loop == nullptr || pw_thread_loop_start(Loop) < 0) {
        std::fprintf(stderr, "midi-source: cannot start a PipeWire loop\n");
        return 1;
    }
    pw_thread_loop_lock(Loop);
    Core = support::RealTimeCore(Loop, &Context);
    Filter = Core == nullptr ? nullptr
                             : pw_filter_new(Core, name,
                                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY,
                                                               "Playback", PW_KEY_MEDIA_ROLE, "DSP",
                                                               PW_KEY_NODE_NAME, name,
                                                               PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr));
    static spa_hook listener;
    if (Filter != nullptr)
        pw_filter_add_listener(Filter, &listener, &FilterEvents, nullptr);
    if (Filter == nullptr) {
        std::fprintf(stderr, "midi-source: cannot reach PipeWire\n");
        return 1;
    }
    Port = pw_filter_add_port(Filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                              pw_properties_new(PW_KEY_FORMAT_DSP, Ump ? "32 bit raw UMP" : "8 bit raw midi", PW_KEY_PORT_NAME, "output",
                                                nullptr),
                              nullptr, 0);
    if (Port == nullptr || pw_filter_connect(Filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        std::fprintf(stderr, "midi-source: cannot connect the port\n");
        return 1;
    }
    pw_thread_loop_unlock(Loop);

    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        bool words = std::strncmp(line, "ump", 3) == 0;
        std::vector<std::uint32_t> values;
        char* at = words ? line + 3 : line;
        char* end;
        for (unsigned long value = std::strtoul(at, &end, 16); end != at; value = std::strtoul(at, &end, 16)) {
            values.push_back(static_cast<std::uint32_t>(value));
            at = end;
        }
        if (values.empty())
            continue;
        std::vector<Event> events;
        if (words) {
            Event event{CONTROL_UMP, std::vector<std::uint8_t>(values.size() * 4)};
            std::memcpy(event.body.data(), values.data(), event.body.size());
            events.push_back(std::move(event));
        } else if (Ump) {
            for (std::uint32_t byte : values)
                Converter.Take(static_cast<std::uint8_t>(byte), events);
        } else {
            events.push_back(Event{SPA_CONTROL_Midi, std::vector<std::uint8_t>(values.begin(), values.end())});
        }
        // A line is one event even when it holds no whole message (a status
        // byte alone): it is sent, and said to be.
        std::lock_guard<std::mutex> guard(EventsLock);
        Events.push_back(std::move(events));
    }

    pw_thread_loop_lock(Loop);
    pw_filter_destroy(Filter);
    pw_core_disconnect(Core);
    pw_context_destroy(Context);
    pw_thread_loop_unlock(Loop);
    pw_thread_loop_stop(Loop);
    pw_thread_loop_destroy(Loop);
    return 0;
}

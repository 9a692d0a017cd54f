// midiInGetNumDevs, midiInOpen, midiInStart, midiInStop, midiInReset and
// midiInClose: one MIDI input device, a MIDI input port of our own on the
// PipeWire graph.
//
// The port listens to every MIDI source of the graph: the bridge that the
// session manager makes for the system's MIDI devices, and software sources.
// This layer links each source's port to ours itself, as the sources come
// and go (the session manager links no MIDI ports to a client's port). The
// graph's thread hands each event's bytes, untouched, through a pipe to the
// thread that opened the device, whose toolkit loop watches the pipe; there
// the bytes are cut into short messages, running status expanded, and each
// goes to the window as MM_MIM_DATA, as WinMM's drivers deliver them. The
// graph merges the sources into our one port, so running status carries
// from one event to the next whatever source sent it; sources on the graph
// (the bridge among them) send whole messages, each with its status byte.
//
// Since PipeWire 1.3.81 the graph carries MIDI as Universal MIDI Packets
// (UMP): our port then takes UMP, the graph converts the sources that still
// send bytes, and the graph's thread turns each packet into the bytes of its
// MIDI 1.0 message before the pipe. Before, everything is bytes.
//
// Without PipeWire there is no device: midiInGetNumDevs gives 0.
#include "platform/pipewire_client.h"
#include "platform/toolkit.h"

#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// A MIDI port's format.dsp: bytes, or UMP (which PipeWire 1.4.7 and later
// announce as bytes too, and convert where a port takes the other).
constexpr const char* BYTES_FORMAT = "8 bit raw midi";
constexpr const char* UMP_FORMAT = "32 bit raw UMP";
// SPA_CONTROL_UMP: a control whose body is UMP words, in the headers from
// PipeWire 1.3.81 on, the same number in every release.
constexpr std::uint32_t CONTROL_UMP = 4;
// A note waits at most one quantum for its cycle; this holds the graph to
// about 2.7 ms while a source is linked to an open device.
constexpr const char* NODE_LATENCY = "128/48000";
// How long a call waits for the server to answer before it counts as gone.
constexpr int ANSWER_MS = 2000;

using Connection = platform::PipeWireClient;

// A MIDI output port of the graph, and our link from it, if we made one.
struct SourcePort {
    std::uint32_t id;
    std::uint32_t node;
    bool input;          // an input port: one of ours is among them
    pw_proxy* link = nullptr;
    spa_hook linkListener{};
    bool linkTried = false; // linked once: a link that went is not made again
};

// A link that the graph reports, whoever made it.
struct GraphLink {
    std::uint32_t id;
    std::uint32_t output;
    std::uint32_t input;
};

// Cuts a byte stream into short messages.
struct Parser {
    BYTE status = 0; // the running status, 0 when there is none
    BYTE data[2] = {};
    int have = 0;
    bool inSysEx = false;
};

struct Input {
    bool open = false;
    HWND window = nullptr;
    bool toWindow = false;

    // Under the loop's lock (or on its thread).
    pw_filter* filter = nullptr;
    spa_hook filterListener{};
    void* port = nullptr;
    bool filterReady = false;
    bool filterBroken = false;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    std::uint32_t nodeId = SPA_ID_INVALID;
    std::list<SourcePort> ports; // in place: a link's listener holds its port
    std::vector<GraphLink> links;

    // Written by the graph's thread, read by the window's.
    int pipeOutput = -1;
    int pipeInput = -1;
    std::atomic<bool> started{false};
    std::atomic<std::uint32_t> lost{0};

    // The window's thread.
    Parser parser;
};

Connection State;
Input TheInput;

HMIDIIN HandleOf(Input* input) { return reinterpret_cast<HMIDIIN>(input); }

Input* FromHandle(HMIDIIN handle)
{
    return handle == HandleOf(&TheInput) && TheInput.open ? &TheInput : nullptr;
}

// Waits, under the loop's lock, until done() or until ANSWER_MS have passed.
template <typename Done> bool WaitFor(Done done) { return platform::WaitOnLoop(State.loop, ANSWER_MS, done); }

void Disconnect() { platform::CloseClient(State); }

// The loop, its thread and a connection that the server has answered, under
// the loop's lock on return; false, with the loop unlocked, when there is no
// PipeWire to reach. The caller blocks the end signals: this makes threads.
bool Connect()
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
    Connection& c = State;
    if (c.loop == nullptr) {
        c.loop = pw_thread_loop_new("padorello-midi", nullptr);
        if (c.loop == nullptr)
            return false;
        if (pw_thread_loop_start(c.loop) < 0) {
            pw_thread_loop_destroy(c.loop);
            c.loop = nullptr;
            return false;
        }
    }
    pw_thread_loop_lock(c.loop);
    if (c.core != nullptr && !c.broken)
        return true;
    if (TheInput.open) {
        // The device's port went with the old connection; it stays dead
        // until it is closed.
        pw_thread_loop_unlock(c.loop);
        return false;
    }
    if (platform::OpenClient(c, ANSWER_MS) == 0)
        return true;
    pw_thread_loop_unlock(c.loop);
    return false;
}

// ---- the graph's MIDI ports, linked to ours as they come ------------------------

SourcePort* OurPort(Input* in)
{
    if (in->nodeId == SPA_ID_INVALID)
        return nullptr;
    for (SourcePort& port : in->ports)
        if (port.input && port.node == in->nodeId)
            return &port;
    return nullptr;
}

bool Linked(const Input* in, std::uint32_t output, std::uint32_t input)
{
    for (const GraphLink& link : in->links)
        if (link.output == output && link.input == input)
            return true;
    return false;
}

void DropLink(SourcePort& port)
{
    if (port.link == nullptr)
        return;
    spa_hook_remove(&port.linkListener);
    pw_proxy_destroy(port.link);
    port.link = nullptr;
}

void OnLinkRemoved(void* data)
{
    // The link is gone from the graph (its source went, or someone undid
    // it): ours is let go and not made again for this port.
    DropLink(*static_cast<SourcePort*>(data));
}

const pw_proxy_events LinkEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.removed = OnLinkRemoved;
    return events;
}();

// Links every source port that is not linked to ours yet.
void LinkSources(Input* in)
{
    SourcePort* ours = OurPort(in);
    if (ours == nullptr || State.core == nullptr)
        return;
    for (SourcePort& port : in->ports) {
        if (port.input || port.node == in->nodeId || port.linkTried || Linked(in, port.id, ours->id))
            continue;
        char output[16], input[16], outputNode[16], inputNode[16];
        std::snprintf(output, sizeof output, "%u", port.id);
        std::snprintf(input, sizeof input, "%u", ours->id);
        std::snprintf(outputNode, sizeof outputNode, "%u", port.node);
        std::snprintf(inputNode, sizeof inputNode, "%u", in->nodeId);
        pw_properties* properties =
            pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outputNode, PW_KEY_LINK_OUTPUT_PORT, output,
                              PW_KEY_LINK_INPUT_NODE, inputNode, PW_KEY_LINK_INPUT_PORT, input,
                              PW_KEY_OBJECT_LINGER, "false", nullptr);
        if (properties == nullptr)
            continue;
        auto* link = static_cast<pw_proxy*>(pw_core_create_object(State.core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                                  PW_VERSION_LINK, &properties->dict, 0));
        pw_properties_free(properties);
        if (link == nullptr)
            continue;
        port.link = link;
        port.linkTried = true;
        pw_proxy_add_listener(link, &port.linkListener, &LinkEvents, &port);
    }
}

// The format our port takes: what the running library's graph carries.
const char* OurFormat() { return platform::LibraryAtLeast(1, 3, 81) ? UMP_FORMAT : BYTES_FORMAT; }

std::uint32_t NumberOf(const spa_dict* props, const char* key)
{
    const char* text = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    if (text == nullptr)
        return SPA_ID_INVALID;
    char* end;
    unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' && end != text ? static_cast<std::uint32_t>(value) : SPA_ID_INVALID;
}

void OnGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    auto* in = static_cast<Input*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* format = props != nullptr ? spa_dict_lookup(props, PW_KEY_FORMAT_DSP) : nullptr;
        const char* direction = props != nullptr ? spa_dict_lookup(props, PW_KEY_PORT_DIRECTION) : nullptr;
        std::uint32_t node = NumberOf(props, PW_KEY_NODE_ID);
        if (format == nullptr || (std::strcmp(format, BYTES_FORMAT) != 0 && std::strcmp(format, UMP_FORMAT) != 0) ||
            direction == nullptr || node == SPA_ID_INVALID)
            return;
        in->ports.push_back(SourcePort{id, node, std::strcmp(direction, "in") == 0});
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        in->links.push_back(GraphLink{id, NumberOf(props, PW_KEY_LINK_OUTPUT_PORT),
                                      NumberOf(props, PW_KEY_LINK_INPUT_PORT)});
        return;
    } else {
        return;
    }
    LinkSources(in);
}

void OnGlobalRemove(void* data, std::uint32_t id)
{
    auto* in = static_cast<Input*>(data);
    std::erase_if(in->links, [id](const GraphLink& link) { return link.id == id; });
    for (SourcePort& port : in->ports)
        if (port.id == id)
            DropLink(port);
    in->ports.remove_if([id](const SourcePort& port) { return port.id == id; });
}

const pw_registry_events RegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = OnGlobal;
    events.global_remove = OnGlobalRemove;
    return events;
}();

void OnFilterState(void* data, pw_filter_state, pw_filter_state state, const char*)
{
    auto* in = static_cast<Input*>(data);
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
        in->filterBroken = true;
    if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
        in->filterReady = true;
        in->nodeId = pw_filter_get_node_id(in->filter);
        LinkSources(in);
    }
    pw_thread_loop_signal(State.loop, false);
}

// The data bytes that follow a status byte.
int DataLength(BYTE status)
{
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 1 : 2; // program change and channel pressure: 1
    switch (status) {
    case 0xF1:
    case 0xF3: return 1;
    case 0xF2: return 2;
    default: return 0;
    }
}

// The words of a UMP message, by its type (the top four bits).
std::size_t UmpWords(std::uint32_t first)
{
    switch (first >> 28) {
    case 0x0: case 0x1: case 0x2: case 0x6: case 0x7: return 1;
    case 0x3: case 0x4: case 0x8: case 0x9: case 0xA: return 2;
    case 0xB: case 0xC: return 3;
    default: return 4;
    }
}

// One UMP message as the bytes of the MIDI 1.0 message a byte source sends
// for it; their count, 0 for what has none (utility, system exclusive, data,
// stream messages, per-note controllers). MIDI 1.0 channel voice and system
// messages are taken as they are; MIDI 2.0 channel voice messages are scaled
// to 7 bits, and a note-on above velocity 0 stays above 0, so that it is a
// press as on the kit that sent it.
int UmpToBytes(const std::uint32_t* words, std::size_t count, std::uint8_t* bytes)
{
    std::uint32_t first = words[0];
    bytes[0] = static_cast<std::uint8_t>(first >> 16);
    bytes[1] = first >> 8 & 0x7F;
    bytes[2] = first & 0x7F;
    switch (first >> 28) {
    case 0x1: // system common and real time
        return bytes[0] >= 0xF1 && bytes[0] != 0xF7 ? 1 + DataLength(bytes[0]) : 0;
    case 0x2: // MIDI 1.0 channel voice
        return bytes[0] >= 0x80 && bytes[0] < 0xF0 ? 1 + DataLength(bytes[0]) : 0;
    case 0x4: { // MIDI 2.0 channel voice
        if (count < 2)
            return 0;
        std::uint32_t value = words[1];
        switch (bytes[0] >> 4) {
        case 0x8:
        case 0x9: { // note-off, note-on: a 16-bit velocity
            std::uint32_t velocity = value >> 16;
            bytes[2] = static_cast<std::uint8_t>(velocity == 0 ? 0 : std::max<std::uint32_t>(velocity >> 9, 1));
            return 3;
        }
        case 0xA: // poly pressure, control change: 32-bit values
        case 0xB: bytes[2] = static_cast<std::uint8_t>(value >> 25); return 3;
        case 0xC: bytes[1] = value >> 24 & 0x7F; return 2; // program change
        case 0xD: bytes[1] = static_cast<std::uint8_t>(value >> 25); return 2; // channel pressure
        case 0xE: // pitch bend: 32 bits to 14
            bytes[1] = value >> 18 & 0x7F;
            bytes[2] = value >> 25;
            return 3;
        default: return 0;
        }
    }
    default: return 0;
    }
}

// On the graph's thread: bytes into the pipe. One write of at most PIPE_BUF
// bytes lands whole or not at all.
void Pass(Input* in, const void* bytes, std::uint32_t size)
{
    if (size > PIPE_BUF || write(in->pipeInput, bytes, size) != static_cast<ssize_t>(size))
        in->lost.fetch_add(1, std::memory_order_relaxed);
}

// On the graph's thread, once a cycle: each MIDI event's bytes into the pipe.
void OnProcess(void* data, spa_io_position*)
{
    auto* in = static_cast<Input*>(data);
    pw_buffer* buffer;
    while ((buffer = pw_filter_dequeue_buffer(in->port)) != nullptr) {
        spa_data& d = buffer->buffer->datas[0];
        auto* pod = d.data != nullptr && d.chunk != nullptr
                        ? static_cast<spa_pod*>(spa_pod_from_data(d.data, d.maxsize, d.chunk->offset, d.chunk->size))
                        : nullptr;
        if (pod != nullptr && spa_pod_is_sequence(pod)) {
            spa_pod_control* control;
            SPA_POD_SEQUENCE_FOREACH(reinterpret_cast<spa_pod_sequence*>(pod), control)
            {
                if (!in->started.load(std::memory_order_relaxed))
                    continue;
                std::uint32_t size = SPA_POD_BODY_SIZE(&control->value);
                if (control->type == SPA_CONTROL_Midi && size > 0)
                    Pass(in, SPA_POD_BODY(&control->value), size);
                if (control->type != CONTROL_UMP)
                    continue;
                // The words of one or more whole messages.
                const auto* words = static_cast<const std::uint32_t*>(SPA_POD_BODY(&control->value));
                std::size_t count = size / 4;
                for (std::size_t at = 0; at < count; at += UmpWords(words[at])) {
                    std::uint8_t bytes[3];
                    if (int length = UmpToBytes(words + at, count - at, bytes))
                        Pass(in, bytes, static_cast<std::uint32_t>(length));
                }
            }
        }
        pw_filter_queue_buffer(in->port, buffer);
    }
}

const pw_filter_events FilterEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = OnFilterState;
    events.process = OnProcess;
    return events;
}();

// Tears down the port and its links, under the loop's lock.
void DestroyPort(Input* in)
{
    for (SourcePort& port : in->ports)
        DropLink(port);
    in->ports.clear();
    in->links.clear();
    if (in->registry != nullptr) {
        spa_hook_remove(&in->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(in->registry));
        in->registry = nullptr;
    }
    if (in->filter != nullptr) {
        spa_hook_remove(&in->filterListener);
        pw_filter_destroy(in->filter);
        in->filter = nullptr;
    }
    in->port = nullptr;
    in->nodeId = SPA_ID_INVALID;
    in->filterReady = in->filterBroken = false;
}

// Our input port, connected and its registry listening; the reason when not.
MMRESULT MakePort(Input* in)
{
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "DSP",
        PW_KEY_NODE_NAME, "padorello-midi", PW_KEY_NODE_DESCRIPTION, "padorello MIDI input",
        PW_KEY_APP_NAME, "padorello", PW_KEY_NODE_LATENCY, NODE_LATENCY, nullptr);
    if (properties == nullptr)
        return MMSYSERR_NOMEM;
    in->filter = pw_filter_new(State.core, "padorello-midi", properties);
    if (in->filter == nullptr)
        return MMSYSERR_NOMEM;
    pw_filter_add_listener(in->filter, &in->filterListener, &FilterEvents, in);
    in->port = pw_filter_add_port(in->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                  pw_properties_new(PW_KEY_FORMAT_DSP, OurFormat(), PW_KEY_PORT_NAME, "input",
                                                    nullptr),
                                  nullptr, 0);
    if (in->port == nullptr || pw_filter_connect(in->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
        return MMSYSERR_ERROR;
    if (!WaitFor([&] { return in->filterReady || in->filterBroken || State.broken; }) || !in->filterReady)
        return in->filterBroken ? MMSYSERR_ERROR : MMSYSERR_NODRIVER;
    in->registry = pw_core_get_registry(State.core, PW_VERSION_REGISTRY, 0);
    if (in->registry == nullptr)
        return MMSYSERR_NOMEM;
    pw_registry_add_listener(in->registry, &in->registryListener, &RegistryEvents, in);
    return MMSYSERR_NOERROR;
}

// ---- the window's side ----------------------------------------------------------

// Takes one byte; true with a whole short message when it ends one.
bool Feed(Parser& p, BYTE byte, DWORD* message)
{
    if (byte >= 0xF8) { // real time: alone, even inside another message
        *message = byte;
        return true;
    }
    if (byte >= 0x80) {
        p.have = 0;
        p.inSysEx = byte == 0xF0;
        // System messages end running status; system exclusive is not delivered
        // as short messages.
        p.status = byte == 0xF0 || byte == 0xF7 ? 0 : byte;
        if (p.status != 0 && DataLength(byte) == 0) {
            *message = byte;
            p.status = 0;
            return true;
        }
        return false;
    }
    if (p.inSysEx || p.status == 0)
        return false; // a data byte without a status: nothing to make of it
    p.data[p.have++] = byte;
    if (p.have < DataLength(p.status))
        return false;
    *message = p.status | static_cast<DWORD>(p.data[0]) << 8 | (p.have > 1 ? static_cast<DWORD>(p.data[1]) << 16 : 0);
    p.have = 0;
    if (p.status >= 0xF0)
        p.status = 0;
    return true;
}

void Readable(int descriptor, void* data)
{
    auto* in = static_cast<Input*>(data);
    std::uint8_t bytes[512];
    ssize_t count = read(descriptor, bytes, sizeof bytes);
    if (std::uint32_t lost = in->lost.exchange(0, std::memory_order_relaxed))
        std::fprintf(stderr, "%s: %u MIDI events lost: the window's thread was too slow to take them\n",
                     program_invocation_short_name, lost);
    for (ssize_t i = 0; i < count && in->open; i++) {
        DWORD message;
        if (!Feed(in->parser, bytes[i], &message) || !in->started.load(std::memory_order_relaxed) || !in->toWindow)
            continue;
        bool ended = false;
        DLGPROC procedure = platform::DialogProcedure(in->window, &ended);
        if (procedure != nullptr && !ended)
            procedure(in->window, MM_MIM_DATA, reinterpret_cast<WPARAM>(HandleOf(in)), static_cast<LPARAM>(message));
    }
}

// Drops what the pipe holds and any message begun.
void Discard(Input* in)
{
    std::uint8_t bytes[512];
    while (read(in->pipeOutput, bytes, sizeof bytes) > 0) {
    }
    in->parser = Parser();
}

void ClosePipe(Input* in)
{
    if (in->pipeOutput >= 0) {
        Fl::remove_fd(in->pipeOutput);
        close(in->pipeOutput);
    }
    if (in->pipeInput >= 0)
        close(in->pipeInput);
    in->pipeOutput = in->pipeInput = -1;
}

} // namespace

extern "C" UINT WINAPI midiInGetNumDevs(void)
{
    platform::EndSignalsBlocked blocked;
    if (!Connect())
        return 0;
    pw_thread_loop_unlock(State.loop);
    return 1;
}

extern "C" MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR,
                                      DWORD flags)
{
    if (handle == nullptr)
        return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    DWORD type = flags & CALLBACK_TYPEMASK;
    if (type != CALLBACK_NULL && type != CALLBACK_WINDOW)
        return MMSYSERR_INVALFLAG;
    HWND window = reinterpret_cast<HWND>(callback);
    bool ended = false;
    if (type == CALLBACK_WINDOW && platform::DialogProcedure(window, &ended) == nullptr)
        return MMSYSERR_INVALPARAM;
    Input* in = &TheInput;
    if (in->open)
        return deviceId == 0 ? MMSYSERR_ALLOCATED : MMSYSERR_BADDEVICEID;

    platform::EndSignalsBlocked blocked; // the connection makes the graph's threads
    if (!Connect())
        return deviceId == 0 ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
    if (deviceId != 0) {
        pw_thread_loop_unlock(State.loop);
        return MMSYSERR_BADDEVICEID;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        pw_thread_loop_unlock(State.loop);
        return MMSYSERR_NOMEM;
    }
    in->pipeOutput = ends[0];
    in->pipeInput = ends[1];
    in->started = false;
    in->lost = 0;
    in->parser = Parser();
    MMRESULT result = MakePort(in);
    if (result != MMSYSERR_NOERROR) {
        DestroyPort(in);
        if (result == MMSYSERR_NODRIVER)
            Disconnect();
    }
    pw_thread_loop_unlock(State.loop);
    if (result != MMSYSERR_NOERROR) {
        ClosePipe(in);
        return result;
    }
    in->window = window;
    in->toWindow = type == CALLBACK_WINDOW;
    in->open = true;
    Fl::add_fd(in->pipeOutput, FL_READ, Readable, in);
    *handle = HandleOf(in);
    return MMSYSERR_NOERROR;
}

extern "C" MMRESULT WINAPI midiInStart(HMIDIIN handle)
{
    Input* in = FromHandle(handle);
    if (in == nullptr)
        return MMSYSERR_INVALHANDLE;
    in->started = true;
    return MMSYSERR_NOERROR;
}

extern "C" MMRESULT WINAPI midiInStop(HMIDIIN handle)
{
    Input* in = FromHandle(handle);
    if (in == nullptr)
        return MMSYSERR_INVALHANDLE;
    in->started = false;
    Discard(in);
    return MMSYSERR_NOERROR;
}

// No system-exclusive buffers are ever queued here, so there are none to
// hand back: a reset is a stop.
extern "C" MMRESULT WINAPI midiInReset(HMIDIIN handle) { return midiInStop(handle); }

extern "C" MMRESULT WINAPI midiInClose(HMIDIIN handle)
{
    Input* in = FromHandle(handle);
    if (in == nullptr)
        return MMSYSERR_INVALHANDLE;
    in->started = false;
    in->open = false;
    pw_thread_loop_lock(State.loop);
    DestroyPort(in);
    if (State.broken)
        Disconnect();
    pw_thread_loop_unlock(State.loop);
    ClosePipe(in);
    return MMSYSERR_NOERROR;
}

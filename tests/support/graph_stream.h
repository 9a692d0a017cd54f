// One native PipeWire stream on a thread loop of its own, for the tests'
// recorder and the benchmarks: S16 stereo, filled or read on the graph's
// thread in the cycle itself, where the stream's clock report is this
// cycle's.
#pragma once

#include "platform/pipewire_client.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace support {

[[noreturn]] inline void StreamFail(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::exit(1);
}

// A connection whose graph thread is real-time where the machine grants it,
// as the player's is: a recorder or a source that the load outruns misses
// cycles, and its recording has holes where the sink played (or its events
// are lost). Null when PipeWire does not answer; *context is then null or
// to be destroyed.
inline pw_core* RealTimeCore(pw_thread_loop* loop, pw_context** context)
{
    *context = pw_context_new(pw_thread_loop_get_loop(loop), platform::RealTimeClientProperties(), 0);
    return *context == nullptr ? nullptr : pw_context_connect(*context, nullptr, 0);
}

class GraphStream {
public:
    // process(samples, frames, time): the buffer's frames; time the stream's
    // clock report for this cycle.
    using Process = std::function<void(std::int16_t*, std::uint32_t, const pw_time&)>;

    GraphStream(const char* name, pw_properties* properties, pw_direction direction, std::uint32_t rate,
                Process process)
        : process_(std::move(process)), direction_(direction)
    {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new(name, nullptr);
        if (loop_ == nullptr || pw_thread_loop_start(loop_) < 0)
            StreamFail("cannot start a PipeWire loop");
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = OnProcess;
            return e;
        }();
        pw_thread_loop_lock(loop_);
        core_ = RealTimeCore(loop_, &context_);
        stream_ = core_ == nullptr ? nullptr : pw_stream_new(core_, name, properties);
        if (stream_ == nullptr)
            StreamFail("cannot reach PipeWire");
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info = SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16_LE, .rate = rate,
                                                          .channels = 2,
                                                          .position = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR});
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1) < 0)
            StreamFail("cannot connect a PipeWire stream");
        pw_thread_loop_unlock(loop_);
    }

    ~GraphStream()
    {
        pw_thread_loop_lock(loop_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }

    GraphStream(const GraphStream&) = delete;
    GraphStream& operator=(const GraphStream&) = delete;

private:
    static void OnProcess(void* self)
    {
        auto* s = static_cast<GraphStream*>(self);
        pw_buffer* b = pw_stream_dequeue_buffer(s->stream_);
        if (b == nullptr)
            return;
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr) {
            pw_time time{};
            pw_stream_get_time_n(s->stream_, &time, sizeof time);
            auto* samples = static_cast<std::int16_t*>(d.data);
            std::uint32_t frames;
            if (s->direction_ == PW_DIRECTION_INPUT) { // what the buffer holds
                samples = reinterpret_cast<std::int16_t*>(static_cast<std::uint8_t*>(d.data) + d.chunk->offset);
                frames = d.chunk->size / 4;
            } else { // what the graph asks for
                frames = static_cast<std::uint32_t>(b->requested > 0 ? b->requested : 128);
                frames = std::min(frames, d.maxsize / 4);
            }
            s->process_(samples, frames, time);
            if (s->direction_ == PW_DIRECTION_OUTPUT) {
                d.chunk->offset = 0;
                d.chunk->stride = 4;
                d.chunk->size = frames * 4;
            }
        }
        pw_stream_queue_buffer(s->stream_, b);
    }

    Process process_;
    pw_direction direction_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

// When the first frame of a captured buffer sounded in the sink, on
// CLOCK_MONOTONIC in ns: its graph cycle's start less the delay that the
// stream reports. time.rate.denom must not be 0.
inline double BufferStartNs(const pw_time& time)
{
    return double(time.now) - double(time.delay) * time.rate.num / time.rate.denom * 1e9;
}

// What a recorder of the sink's output asks for: the monitor of
// PADORELLO_SINK, else of the default sink.
inline pw_properties* SinkCaptureProperties()
{
    pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr);
    if (const char* sink = std::getenv("PADORELLO_SINK"))
        pw_properties_set(properties, PW_KEY_TARGET_OBJECT, sink);
    return properties;
}

} // namespace support

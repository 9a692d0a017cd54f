// Native PipeWire streams for the benchmarks: a recorder of the sink placed
// on the graph's own clock, and a playback stream whose process callback
// the caller fills.
#pragma once

#include "bench/common/measure.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <functional>
#include <memory>

namespace bench {

// One native stream on a thread loop of its own, S16 stereo at a rate,
// filled or read on the graph's thread.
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
            Fail("cannot start a PipeWire loop");
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = OnProcess;
            return e;
        }();
        pw_thread_loop_lock(loop_);
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), name, properties, &events, this);
        if (stream_ == nullptr)
            Fail("cannot reach PipeWire");
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info = SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16_LE, .rate = rate,
                                                          .channels = 2,
                                                          .position = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR});
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1) < 0)
            Fail("cannot connect a PipeWire stream");
        pw_thread_loop_unlock(loop_);
    }

    ~GraphStream()
    {
        pw_thread_loop_lock(loop_);
        pw_stream_destroy(stream_);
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
    pw_stream* stream_ = nullptr;
};

// Records the sink's output (PADORELLO_SINK, else the default sink) and
// places each buffer at the start of its graph cycle on CLOCK_MONOTONIC, less
// the delay the stream reports from the sink. It asks for no latency of its
// own, so that the graph runs at the quantum its other clients set.
class GraphRecorder : public Recording {
public:
    void Start() override
    {
        samples_.reserve(std::size_t{RATE} * 2 * 300);
        marks_.reserve(400000);
        quanta_.reserve(400000);
        pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr);
        if (const char* sink = std::getenv("PADORELLO_SINK"))
            pw_properties_set(properties, PW_KEY_TARGET_OBJECT, sink);
        stream_ = std::make_unique<GraphStream>(
            "graph-recorder", properties, PW_DIRECTION_INPUT, RATE,
            [this](std::int16_t* samples, std::uint32_t frames, const pw_time& time) {
                if (frames == 0 || time.rate.denom == 0)
                    return;
                samples_.insert(samples_.end(), samples, samples + 2 * frames);
                double start = double(time.now) * 1e-9 - double(time.delay) * time.rate.num / time.rate.denom;
                // Recording's marks give the clock of a chunk's last frame.
                marks_.push_back({start + double(frames) / RATE, 0, samples_.size() / 2});
                quanta_.push_back(frames);

            });
    }

    void Stop() override
    {
        stream_.reset();
        if (marks_.empty())
            Fail("the graph recorder captured nothing");
    }

    // The graph's quantum at a time, in frames at 48 kHz: the length of the
    // buffer captured last before it.
    std::uint32_t QuantumAt(double when) const
    {
        auto m = std::lower_bound(marks_.begin(), marks_.end(), when,
                                  [](const Mark& m, double t) { return m.clock < t; });
        if (m == marks_.begin())
            return 0;
        std::size_t i = static_cast<std::size_t>(m - marks_.begin()) - 1;
        return static_cast<std::uint32_t>(std::lround(quanta_[i] * 48000.0 / RATE));
    }

private:
    // Each frame by the buffer that holds it: a cycle the recorder missed, or
    // a change of quantum, moves no other buffer.
    double ChunkOffset(std::vector<Mark>::const_iterator m) const
    {
        if (m == marks_.end())
            --m;
        return m->clock - double(m->frames) / RATE;
    }
    long FrameAt(double when) const override
    {
        auto m = std::lower_bound(marks_.begin(), marks_.end(), when,
                                  [](const Mark& m, double t) { return m.clock < t; });
        return std::lround((when - ChunkOffset(m)) * RATE);
    }
    double TimeOfFrame(long n, double) const override
    {
        auto m = std::upper_bound(marks_.begin(), marks_.end(), static_cast<std::uint64_t>(n),
                                  [](std::uint64_t frame, const Mark& m) { return frame < m.frames; });
        return ChunkOffset(m) + double(n) / RATE;
    }

    std::unique_ptr<GraphStream> stream_;
    std::vector<std::uint32_t> quanta_;
};

} // namespace bench

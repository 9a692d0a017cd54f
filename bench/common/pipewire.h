// A recorder of the sink placed on the PipeWire graph's own clock, for the
// benchmarks.
#pragma once

#include "bench/common/measure.h"
#include "tests/support/graph_stream.h"

#include <memory>

namespace bench {

using support::GraphStream;

// Records the sink's output (PADORELLO_SINK, else the default sink) at the
// graph's rate, so that no resampler sits in the recording's path, and
// places each buffer at the start of its graph cycle on CLOCK_MONOTONIC, less
// the delay the stream reports from the sink. It asks for no latency of its
// own, so that the graph runs at the quantum its other clients set.
class GraphRecorder : public Recording {
public:
    GraphRecorder() : Recording(GRAPH_RATE) {}

    void Start() override
    {
        samples_.reserve(std::size_t{rate_} * 2 * 300);
        marks_.reserve(400000);
        quanta_.reserve(400000);
        stream_ = std::make_unique<GraphStream>(
            "graph-recorder", support::SinkCaptureProperties(), PW_DIRECTION_INPUT, rate_,
            [this](std::int16_t* samples, std::uint32_t frames, const pw_time& time) {
                if (frames == 0 || time.rate.denom == 0)
                    return;
                samples_.insert(samples_.end(), samples, samples + 2 * frames);
                double start = support::BufferStartNs(time) * 1e-9;
                // Recording's marks give the clock of a chunk's last frame.
                marks_.push_back({start + double(frames) / rate_, 0, samples_.size() / 2});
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
        return static_cast<std::uint32_t>(std::lround(quanta_[i] * 48000.0 / rate_));
    }

private:
    // Each frame by the buffer that holds it: a cycle the recorder missed, or
    // a change of quantum, moves no other buffer.
    double ChunkOffset(std::vector<Mark>::const_iterator m) const
    {
        if (m == marks_.end())
            --m;
        return m->clock - double(m->frames) / rate_;
    }
    long FrameAt(double when) const override
    {
        auto m = std::lower_bound(marks_.begin(), marks_.end(), when,
                                  [](const Mark& m, double t) { return m.clock < t; });
        return std::lround((when - ChunkOffset(m)) * rate_);
    }
    double TimeOfFrame(long n, double) const override
    {
        auto m = std::upper_bound(marks_.begin(), marks_.end(), static_cast<std::uint64_t>(n),
                                  [](std::uint64_t frame, const Mark& m) { return frame < m.frames; });
        return ChunkOffset(m) + double(n) / rate_;
    }

    std::unique_ptr<GraphStream> stream_;
    std::vector<std::uint32_t> quanta_;
};

} // namespace bench

// The conversion of a sound to a stream's rate: length, gain in the pass
// band, what lies above the lower rate's half, and a loop's seam.
#include "platform/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

const double PI = std::acos(-1.0);

// A 16-bit stereo sound of a sine at hz, amplitude 16000, both sides.
std::vector<std::int16_t> Sine(double hz, std::uint32_t rate, std::size_t frames)
{
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; i++)
        samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * PI * hz * i / rate)));
    return samples;
}

platform::Wave WaveOf(const std::vector<std::int16_t>& samples, std::uint32_t rate)
{
    platform::Wave wave;
    wave.rate = rate;
    wave.channels = 2;
    wave.bits = 16;
    wave.samples = {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2};
    return wave;
}

// The largest magnitude on the left between two frames.
int Peak(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to)
{
    int peak = 0;
    for (std::size_t i = from; i < to; i++)
        peak = std::max(peak, std::abs(int{samples[2 * i]}));
    return peak;
}

TEST(Resample, AtItsOwnRateASoundIsOnlyConvertedSampleForSample)
{
    const std::uint8_t mono8[] = {0, 128, 255, 64};
    platform::Wave wave;
    wave.rate = 22050;
    wave.channels = 1;
    wave.bits = 8;
    wave.samples = mono8;
    EXPECT_EQ(platform::Resample(wave, 22050, false),
              (std::vector<std::int16_t>{-32768, -32768, 0, 0, 32512, 32512, -16384, -16384}));
}

struct RateCase {
    std::uint32_t from, to;
    double hz;      // a tone...
    bool passes;    // ...kept at its level, or taken out
};

class ResampleRates : public testing::TestWithParam<RateCase> {};

TEST_P(ResampleRates, KeepsTheLengthAndWhatTheLowerRateCanHold)
{
    const RateCase c = GetParam();
    std::vector<std::int16_t> in = Sine(c.hz, c.from, c.from / 2); // half a second
    std::vector<std::int16_t> out = platform::Resample(WaveOf(in, c.from), c.to, false);
    EXPECT_EQ(out.size() / 2, static_cast<std::size_t>(std::ceil(double(c.from / 2) * c.to / c.from)));
    // Away from the ends, where the filter reaches past the sound.
    int peak = Peak(out, c.to / 20, out.size() / 2 - c.to / 20);
    if (c.passes)
        EXPECT_NEAR(peak, 16000, 16000 * 0.01) << c.from << " -> " << c.to << " at " << c.hz << " Hz";
    else
        EXPECT_LT(peak, 16000 / 1000) << c.from << " -> " << c.to << " at " << c.hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleRates,
                         testing::Values(RateCase{22050, 48000, 1000, true},    // up: the bank's sounds
                                         RateCase{22050, 48000, 9500, true},    // near the source's top
                                         RateCase{44100, 48000, 15000, true},
                                         RateCase{48000, 22050, 1000, true},    // down
                                         RateCase{48000, 22050, 16000, false},  // above 11 kHz: gone, not folded
                                         RateCase{96000, 44100, 30000, false}));

TEST(Resample, ALoopComesOutWholeAndItsSeamStaysSmooth)
{
    // 100 periods of 441 Hz at 22050: a whole loop; at 48000 it is 1088.4 frames a
    // period, so only the whole sound maps onto a whole number of frames.
    std::vector<std::int16_t> in = Sine(441, 22050, 5000);
    std::vector<std::int16_t> out = platform::Resample(WaveOf(in, 22050), 48000, true);
    ASSERT_EQ(out.size() / 2, 10884u);
    // Across the seam (last frame, then the first again) the step is a sine's,
    // not a click: at most what one frame of 441 Hz at 48 kHz moves.
    const double step = 16000 * 2 * PI * 441 / 48000 * 1.05;
    EXPECT_LT(std::abs(int{out[0]} - int{out[out.size() - 2]}), step);
    // And the ends are at the level of the middle: nothing was cut off there.
    EXPECT_NEAR(Peak(out, 0, 200), 16000, 160);
    EXPECT_NEAR(Peak(out, out.size() / 2 - 200, out.size() / 2), 16000, 160);
}

} // namespace

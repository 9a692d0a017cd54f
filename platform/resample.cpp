// The filter: h(t) = 2 fc sinc(2 fc t) w(t) over |t| < ZERO_CROSSINGS / (2 fc)
// input frames, where fc is the cut-off in cycles per input frame and w a
// Kaiser window. It is tabulated once per conversion, TABLE_STEPS points per
// input frame, and read with linear interpolation between points.
#include "platform/resample.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int ZERO_CROSSINGS = 32;  // on each side of the centre: a narrow transition band
constexpr double KAISER_BETA = 8.6; // about 90 dB of stop band
constexpr double PASS_BAND = 0.95;  // of the lower half rate: room for the filter's transition
constexpr int TABLE_STEPS = 512;

// The zeroth-order modified Bessel function of the first kind, by its series.
double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50 && term > sum * 1e-12; k++) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

} // namespace

std::vector<std::int16_t> platform::Resample(const Wave& wave, std::uint32_t rate, bool looped)
{
    const std::size_t inFrames = wave.Frames();
    std::vector<std::int16_t> in(inFrames * 2);
    for (std::size_t i = 0; i < inFrames; i++)
        ConvertFrame(wave, i, &in[2 * i]);
    if (wave.rate == rate || inFrames == 0 || wave.rate == 0 || rate == 0)
        return in;

    const double ratio = double(rate) / wave.rate; // output frames per input frame
    const double cutoff = 0.5 * PASS_BAND * std::min(1.0, ratio);
    const double halfWidth = ZERO_CROSSINGS / (2.0 * cutoff); // in input frames
    const double pi = std::acos(-1.0);
    const std::size_t points = static_cast<std::size_t>(std::ceil(halfWidth * TABLE_STEPS)) + 2;
    std::vector<double> table(points);
    const double windowNorm = BesselI0(KAISER_BETA);
    for (std::size_t p = 0; p < points; p++) {
        double t = double(p) / TABLE_STEPS;
        double r = t / halfWidth;
        if (r >= 1.0) {
            table[p] = 0.0;
            continue;
        }
        double x = 2.0 * cutoff * t;
        double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
        table[p] = 2.0 * cutoff * sinc * BesselI0(KAISER_BETA * std::sqrt(1.0 - r * r)) / windowNorm;
    }
    auto kernel = [&](double t) {
        double at = std::abs(t) * TABLE_STEPS;
        auto p = static_cast<std::size_t>(at);
        if (p + 1 >= points)
            return 0.0;
        double f = at - double(p);
        return table[p] + f * (table[p + 1] - table[p]);
    };

    // In whole numbers: a float product can land a hair above an exact length.
    const std::uint64_t scaled = std::uint64_t{inFrames} * rate;
    const std::size_t outFrames = looped ? std::max<std::size_t>(1, (scaled + wave.rate / 2) / wave.rate)
                                         : (scaled + wave.rate - 1) / wave.rate;
    // A loop comes out at a whole number of frames: its input is read at the
    // step that maps the whole sound onto them.
    const double step = looped ? double(inFrames) / double(outFrames) : 1.0 / ratio;
    const auto span = static_cast<long>(std::ceil(halfWidth));
    const auto n = static_cast<long>(inFrames);
    std::vector<std::int16_t> out(outFrames * 2);
    for (std::size_t j = 0; j < outFrames; j++) {
        double x = double(j) * step;
        auto centre = static_cast<long>(std::floor(x));
        double left = 0.0, right = 0.0;
        for (long i = centre - span + 1; i <= centre + span; i++) {
            long k = i;
            if (looped)
                k = ((i % n) + n) % n;
            else if (i < 0 || i >= n)
                continue;
            double h = kernel(x - double(i));
            left += h * in[2 * k];
            right += h * in[2 * k + 1];
        }
        out[2 * j] = static_cast<std::int16_t>(std::clamp(std::lround(left), -32768L, 32767L));
        out[2 * j + 1] = static_cast<std::int16_t>(std::clamp(std::lround(right), -32768L, 32767L));
    }
    return out;
}

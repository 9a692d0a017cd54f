// drumsynth: makes the 27 percussion sounds of the channel player by synthesis
// and writes them as 8-bit stereo WAVE files.
//
//     drumsynth OUTDIR
//
// The output must come out byte for byte the same on every run and build, since
// the files are committed and a test regenerates them. So the noise comes from
// our own generator with fixed seeds, every value is computed in double with
// plain + - * / and the libm functions sin, cos, exp, pow and sqrt, and samples are
// rounded by one explicit rule. Build without -ffast-math or FMA contraction.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int SAMPLE_RATE = 22050;
constexpr double PI = 3.14159265358979323846;

using Signal = std::vector<double>;

double Seconds(int frame)
{
    return static_cast<double>(frame) / SAMPLE_RATE;
}

// splitmix64: small, fast and defined bit for bit, unlike the distributions of
// the standard library.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : state_(seed) {}

    // Uniform in [-1, 1).
    double Next()
    {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

    Signal White(int frames)
    {
        Signal s(frames);
        for (double& x : s)
            x = Next();
        return s;
    }

private:
    std::uint64_t state_;
};

// Second-order filter with the usual cookbook coefficients.
struct Biquad {
    double b0, b1, b2, a1, a2;

    static Biquad BandPass(double centre, double q)
    {
        double w = 2 * PI * centre / SAMPLE_RATE;
        double alpha = std::sin(w) / (2 * q);
        double a0 = 1 + alpha;
        return {alpha / a0, 0, -alpha / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0};
    }

    static Biquad HighPass(double corner, double q)
    {
        double w = 2 * PI * corner / SAMPLE_RATE;
        double alpha = std::sin(w) / (2 * q);
        double c = std::cos(w);
        double a0 = 1 + alpha;
        return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    }

    static Biquad LowPass(double corner, double q)
    {
        double w = 2 * PI * corner / SAMPLE_RATE;
        double alpha = std::sin(w) / (2 * q);
        double c = std::cos(w);
        double a0 = 1 + alpha;
        return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    }

    struct State {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    double Next(double x, State& state) const
    {
        double y = b0 * x + b1 * state.x1 + b2 * state.x2 - a1 * state.y1 - a2 * state.y2;
        state.x2 = state.x1;
        state.x1 = x;
        state.y2 = state.y1;
        state.y1 = y;
        return y;
    }

    // passes > 1 runs the filter around the signal again with the state it ended
    // with, so that a looped signal stays continuous across its loop point.
    Signal Apply(const Signal& in, int passes = 1) const
    {
        Signal out(in.size());
        State state;
        for (int pass = 0; pass < passes; pass++) {
            for (std::size_t i = 0; i < in.size(); i++)
                out[i] = Next(in[i], state);
        }
        return out;
    }
};

Signal Decay(int frames, double seconds, double delay = 0)
{
    Signal s(frames);
    for (int i = 0; i < frames; i++) {
        double t = Seconds(i) - delay;
        s[i] = t < 0 ? 0 : std::exp(-t / seconds);
    }
    return s;
}

Signal Times(const Signal& a, const Signal& b)
{
    Signal s(a.size());
    for (std::size_t i = 0; i < a.size(); i++)
        s[i] = a[i] * b[i];
    return s;
}

Signal Scaled(const Signal& a, double gain)
{
    Signal s(a);
    for (double& x : s)
        x *= gain;
    return s;
}

void Add(Signal& to, const Signal& a, double gain = 1)
{
    for (std::size_t i = 0; i < to.size(); i++)
        to[i] += gain * a[i];
}

// A tone whose pitch falls from `from` to `to` Hz with time constant `drop`
// seconds, with its harmonics 1 to `harmonics` at 1/k^`tilt` (each left out
// once it would pass 0.45 of the sample rate). It starts on a crest, or `phase`
// cycles after one, and its pitch is stretched by well under one per cent so
// that it also ends on a crest rather than in a zero crossing, where the last
// frames would sound as silence.
Signal FallingTone(int frames, double from, double to, double drop, int harmonics = 1, double tilt = 1,
                   double phase = 0)
{
    std::vector<double> cycles(frames), frequency(frames);
    double cycle = 0;
    for (int i = 0; i < frames; i++) {
        cycles[i] = cycle;
        frequency[i] = to + (from - to) * std::exp(-Seconds(i) / drop);
        cycle += frequency[i] / SAMPLE_RATE;
    }
    double last = cycles[frames - 1];
    double stretch = std::round(2 * last) / (2 * last);
    Signal s(frames, 0.0);
    for (int i = 0; i < frames; i++) {
        for (int k = 1; k <= harmonics && k * frequency[i] < 0.45 * SAMPLE_RATE; k++)
            s[i] += std::cos(2 * PI * (k * cycles[i] * stretch + phase)) / std::pow(k, tilt);
    }
    return s;
}

Signal Tone(int frames, double frequency)
{
    return FallingTone(frames, frequency, frequency, 1);
}

// Sine partial of fixed pitch starting at `phase` (in cycles).
Signal Partial(int frames, double frequency, double phase)
{
    Signal s(frames);
    for (int i = 0; i < frames; i++)
        s[i] = std::sin(2 * PI * (phase + frequency * Seconds(i)));
    return s;
}

// A square wave as the sum of its odd harmonics below 0.45 of the sample rate,
// so that none folds back as a pitch of its own; `brightness` above 1 lifts
// each odd harmonic by that factor over the square's own 1/k.
Signal Square(int frames, double frequency, double brightness = 1)
{
    Signal s(frames, 0.0);
    double gain = 1;
    for (int k = 1; k * frequency < 0.45 * SAMPLE_RATE; k += 2) {
        Add(s, Partial(frames, k * frequency, 0), gain / k);
        gain *= brightness;
    }
    return s;
}

// Six square waves at unrelated pitches, the inharmonic cluster of a cymbal,
// whose upper harmonics, lifted, crowd together into a ring above 5 kHz that
// the noise only roughens.
Signal Metal(int frames, double scale = 1)
{
    static const double pitches[] = {317.0, 421.0, 503.0, 611.0, 773.0, 947.0};
    Signal s(frames, 0.0);
    for (double f : pitches)
        Add(s, Square(frames, f * scale, 1.15));
    return s;
}

// Noise whose colour moves: a band-pass swept from `from` to `to` Hz.
Signal SweptNoise(int frames, double from, double to, double q, std::uint64_t seed)
{
    Noise noise(seed);
    Signal s(frames);
    Biquad::State state;
    for (int i = 0; i < frames; i++) {
        double u = static_cast<double>(i) / frames;
        s[i] = Biquad::BandPass(from * std::pow(to / from, u), q).Next(noise.Next(), state);
    }
    return s;
}

// Rises from `floor` of its height to the top with time constant `rise`, then
// dies away with `decay`.
Signal Swell(int frames, double floor, double rise, double decay)
{
    Signal s(frames);
    for (int i = 0; i < frames; i++) {
        double t = Seconds(i);
        s[i] = (floor + (1 - floor) * (1 - std::exp(-t / rise))) * std::exp(-t / decay);
    }
    return s;
}

// ---- The instruments, as float signals of arbitrary scale ----------------------
//
// Their decays are those of the instruments: cut at the fixed lengths, most
// still ring at some 10 to 20 dB under their loudest, and Steps fades only
// their last 10 ms.

// A quick sweep down to 52 Hz, so that the pitch is a thump and not a boing,
// and a soft beater click.
Signal BassDrum(int frames, std::uint64_t seed)
{
    Signal s = Times(FallingTone(frames, 110, 52, 0.012, 2, 3), Decay(frames, 0.06));
    Noise noise(seed);
    Signal click = Biquad::LowPass(2500, 0.7).Apply(noise.White(frames));
    Add(s, Times(click, Decay(frames, 0.002)), 0.35);
    return s;
}

// A membrane: falling fundamental, the faster dying modes at 1.59 and 2.14
// times the pitch, the stick's knock and a little noise of the head.
Signal Tom(int frames, double from, double to, double decay, std::uint64_t seed, double modes = 1)
{
    Signal s = Times(FallingTone(frames, from, to, 0.02), Decay(frames, decay));
    Add(s, Times(FallingTone(frames, 1.59 * from, 1.59 * to, 0.02, 1, 1, 0.3), Decay(frames, 0.4 * decay)),
        0.3 * modes);
    Add(s, Times(FallingTone(frames, 2.14 * from, 2.14 * to, 0.02, 1, 1, 0.65), Decay(frames, 0.25 * decay)),
        0.15 * modes);
    Noise noise(seed);
    Signal knock = Biquad::LowPass(3000, 0.7).Apply(noise.White(frames));
    Add(s, Times(knock, Decay(frames, 0.003)), 0.2);
    Signal head = Biquad::BandPass(1200, 0.8).Apply(noise.White(frames));
    Add(s, Times(head, Decay(frames, 0.02)), 0.15);
    return s;
}

// A synthesiser drum: a fast falling tone with a few harmonics of its own, and
// a burst of filtered noise on the attack.
Signal ElecDrum(int frames, std::uint64_t seed)
{
    Signal s = Times(FallingTone(frames, 400, 95, 0.04, 4, 1.5), Decay(frames, 0.05));
    Noise noise(seed);
    Signal burst = Biquad::BandPass(2000, 0.7).Apply(noise.White(frames));
    Add(s, Times(burst, Decay(frames, 0.008)), 0.5);
    return s;
}

// Rises from a tenth to 1 along a raised cosine over `rise` seconds (at once
// when 0): from a tenth, so that the sound still starts the moment it plays.
Signal Onset(int frames, double rise)
{
    Signal s(frames, 1.0);
    for (int i = 0; i < frames && Seconds(i) < rise; i++)
        s[i] = 0.1 + 0.9 * (0.5 - 0.5 * std::cos(PI * Seconds(i) / rise));
    return s;
}

// The metal rings over the noise; `decay` fits the sound's length, and a
// short chick on top gives the attack. A hat struck open swells over its first
// milliseconds (`rise`) as the two plates part, its chick drawn out as long.
Signal HiHat(int frames, double decay, double rise, std::uint64_t seed)
{
    Noise noise(seed);
    Signal s = Metal(frames);
    Add(s, noise.White(frames), 0.8);
    s = Biquad::HighPass(5500, 0.7).Apply(s);
    Signal envelope = Decay(frames, decay);
    Add(envelope, Decay(frames, 0.004 + rise), 0.6);
    return Times(s, Times(envelope, Onset(frames, rise)));
}

// Two metal clusters, one bright and quick, one lower that rings on: the
// cymbal darkens as it decays.
Signal Cymbal(int frames, std::uint64_t seed)
{
    Noise noise(seed);
    Signal bright = Metal(frames);
    Add(bright, noise.White(frames), 1.0);
    bright = Biquad::HighPass(6000, 0.7).Apply(bright);
    Signal low = Metal(frames, 1.37);
    Add(low, noise.White(frames), 1.0);
    low = Biquad::BandPass(4000, 0.8).Apply(low);
    Signal s = Times(bright, Decay(frames, 0.45));
    Add(s, Times(low, Decay(frames, 0.8)), 1.2);
    Add(s, Times(bright, Decay(frames, 0.01)), 1.0);
    return s;
}

// Body tone and the rattle of the snare wires, which die away with the body.
Signal Snare(int frames, double wires, std::uint64_t seed)
{
    Signal s = Times(FallingTone(frames, 230, 190, 0.01), Decay(frames, 0.055));
    Add(s, Times(Partial(frames, 330, 0.25), Decay(frames, 0.03)), 0.5);
    Noise noise(seed);
    Signal rattle = Biquad::HighPass(1500, 0.7).Apply(noise.White(frames));
    rattle = Biquad::LowPass(6500, 0.7).Apply(rattle);
    Add(s, Times(rattle, Decay(frames, 0.05)), wires);
    return s;
}

// A roll played so fast that its strokes merge: the wires buzz on without a
// break, some 1 to 6 kHz, under the drum's body near 200 Hz and its upper
// modes, which each stroke feeds anew. A stroke starts its body at a zero
// crossing and swells in over 1.5 ms, so that none clicks; strokes come at
// uneven times with uneven weights, so that no beat stands out. Everything is
// computed around the loop, so the tail of the last stroke runs on into the
// start and the loop has no seam.
Signal DrumRoll(int frames, int strokes, std::uint64_t seed)
{
    Noise noise(seed);
    Signal wires = Biquad::HighPass(1000, 0.7).Apply(noise.White(frames), 2);
    wires = Biquad::LowPass(6000, 0.7).Apply(wires, 2);
    const double spacing = static_cast<double>(frames) / strokes, swell = 0.0015;
    std::vector<int> at(strokes);
    std::vector<double> accent(strokes), pitch(strokes);
    for (int k = 0; k < strokes; k++) {
        at[k] = k == 0 ? 0 : static_cast<int>(spacing * (k + 0.3 * noise.Next()));
        accent[k] = 1 + 0.2 * noise.Next();
        pitch[k] = 200 * (1 + 0.03 * noise.Next());
    }
    Signal body(frames, 0.0), level(frames, 1.0);
    for (int i = 0; i < frames; i++) {
        for (int k = 0; k < strokes; k++) {
            int since = ((i - at[k]) % frames + frames) % frames;
            double t = Seconds(since);
            double onset = t < swell ? 0.5 - 0.5 * std::cos(PI * t / swell) : 1;
            level[i] += 0.15 * accent[k] * onset * std::exp(-t / 0.015);
            body[i] += accent[k] * onset *
                       (std::exp(-t / 0.035) * std::sin(2 * PI * pitch[k] * t) +
                        0.6 * std::exp(-t / 0.015) * std::sin(2 * PI * 1.65 * pitch[k] * t) +
                        0.4 * std::exp(-t / 0.01) * std::sin(2 * PI * 2.3 * pitch[k] * t));
        }
    }
    // Strokes that meet out of phase cancel, and ones in phase pile up, so that
    // the body would swell and sink once round the loop, five times a second:
    // its level over 10 ms is evened out most of the way to the mean.
    const int reach = 110;
    Signal power(frames);
    double mean = 0;
    for (int i = 0; i < frames; i++) {
        double sum = 0;
        for (int j = i - reach; j <= i + reach; j++) {
            double x = body[static_cast<std::size_t>((j % frames + frames) % frames)];
            sum += x * x;
        }
        power[i] = sum / (2 * reach + 1);
        mean += power[i] / frames;
    }
    Signal s(frames);
    for (int i = 0; i < frames; i++)
        s[i] = 0.6 * wires[i] * level[i] + body[i] * std::pow(mean / power[i], 0.4);
    return s;
}

// A swish: noise that swells in over `rise` seconds and fades while its
// colour climbs.
Signal Brush(int frames, double from, double to, double rise, std::uint64_t seed)
{
    return Times(SweptNoise(frames, from, to, 0.7, seed), Swell(frames, 0.15, rise, 0.018));
}

// A stick's crack, then the rim's ring, the wood's knock and the shell's body,
// `body` strong and dying with `ring` seconds.
Signal RimShot(int frames, double body, double ring, std::uint64_t seed)
{
    Noise noise(seed);
    Signal click = Biquad::HighPass(2000, 0.7).Apply(noise.White(frames));
    Signal s = Times(click, Decay(frames, 0.001));
    Signal knock = Biquad::BandPass(1000, 1.0).Apply(noise.White(frames));
    Add(s, Times(knock, Decay(frames, 0.007)), 1.2);
    Add(s, Times(Tone(frames, 1720), Decay(frames, 0.011)), 0.6);
    Add(s, Times(Tone(frames, 480), Decay(frames, ring)), body);
    return s;
}

// Seeds rattling in a shell: grains of noise, dense at first and thinning,
// in a bright band, that swell in as the seeds are thrown against the shell.
Signal Maracas(int frames, double centre, std::uint64_t seed)
{
    Noise noise(seed);
    Signal grains(frames);
    for (double& x : grains)
        x = noise.Next() * (noise.Next() > 0.2 ? 1 : 0.3);
    Signal s = Biquad::BandPass(centre, 0.35).Apply(grains);
    s = Biquad::HighPass(2500, 0.7).Apply(s);
    return Times(s, Swell(frames, 0.03, 0.022, 0.035));
}

// The slap of the frame, then the jingles: each pair of thin discs a narrow
// resonance of noise (Q 20 to 50) somewhere between 5 and 10 kHz, struck in
// turn over the first `spread` seconds and ringing away with some 70 ms.
Signal Tambourin(int frames, int jingles, double spread, std::uint64_t seed)
{
    Noise noise(seed);
    Signal s = Times(Biquad::HighPass(5000, 0.7).Apply(noise.White(frames)), Decay(frames, 0.004));
    for (int j = 0; j < jingles; j++) {
        double at = spread * (0.5 + 0.5 * noise.Next());
        double centre = std::min(5000 * std::pow(2.0, 0.5 + 0.5 * noise.Next()), 9900.0);
        double q = 35 + 15 * noise.Next();
        double ring = 0.07 * (1 + 0.15 * noise.Next());
        double strength = 0.6 + 0.4 * noise.Next();
        Signal band = Biquad::BandPass(centre, q).Apply(noise.White(frames));
        Add(s, Times(band, Decay(frames, ring, at)), 2.5 * strength);
    }
    return s;
}

Signal Claves(int frames, std::uint64_t seed)
{
    Signal s = Times(Tone(frames, 2400), Decay(frames, 0.014));
    Noise noise(seed);
    Add(s, Times(noise.White(frames), Decay(frames, 0.0005)), 0.3);
    return s;
}

// Two bright square waves, the pair of a classic drum machine, with their
// upper harmonics left in: a strike that dies fast and a ring that stays,
// swelling in over a few milliseconds as a stick's strike does.
Signal CowBell(int frames)
{
    Signal s = Square(frames, 540, 1.08);
    Add(s, Square(frames, 800, 1.08));
    s = Biquad::HighPass(450, 0.7).Apply(s);
    Signal envelope = Decay(frames, 0.012);
    Add(envelope, Decay(frames, 0.06), 0.4);
    return Times(s, Times(envelope, Onset(frames, 0.005)));
}

Signal HandClap(int frames, std::uint64_t seed)
{
    static const double bursts[] = {0.0, 0.0085, 0.0195, 0.0290};
    Noise noise(seed);
    Signal s = Biquad::BandPass(1100, 1.2).Apply(noise.White(frames));
    Signal envelope(frames, 0.0);
    for (double at : bursts)
        Add(envelope, Decay(frames, 0.0028, at));
    Add(envelope, Decay(frames, 0.025, 0.0290), 0.6);
    return Times(s, envelope);
}

// ---- From float signal to bytes ------------------------------------------------

enum class Side { Both, Left, Right };

using Bytes = std::vector<std::uint8_t>;

int RoundToStep(double v)
{
    return static_cast<int>(std::floor(v + 0.5));
}

std::uint8_t Sample(int step)
{
    return static_cast<std::uint8_t>(std::clamp(128 + step, 0, 255));
}

// The largest excursion that reaches byte 0.
constexpr int FULL_SCALE = 128;

// Triangular dither of one step either way: the sum of two uniform values.
Signal Dither(int frames, std::uint64_t id)
{
    Noise noise(0xD17E000000000000ull + id);
    Signal d(frames);
    for (double& x : d)
        x = (noise.Next() + noise.Next()) / 2;
    return d;
}

// How much of the dither each frame of a tone takes. Rounding a tone that
// swings over a dozen steps or more leaves an error that is as good as noise,
// and dither there would only double the hiss of the tail; a tone of a few
// steps rounds into audible harmonics, so that dither goes in full where the
// tone, within 5 ms either way, stays under 4 steps, and not at all over 12.
// A noise of any level rounds into noise and takes none.
enum class Kind { Tone, Noise };

Signal DitherShare(const Signal& y, Kind kind)
{
    const std::ptrdiff_t reach = 110;
    const auto n = static_cast<std::ptrdiff_t>(y.size());
    Signal share(y.size(), 0.0);
    if (kind == Kind::Noise)
        return share;
    for (std::ptrdiff_t i = 0; i < n; i++) {
        double swing = 0;
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, i - reach); j < std::min(n, i + reach + 1); j++)
            swing = std::max(swing, std::abs(y[static_cast<std::size_t>(j)]));
        share[static_cast<std::size_t>(i)] = std::clamp((12 - swing) / 8, 0.0, 1.0);
    }
    return share;
}

// Root mean square of `length` frames from `from`.
double Level(const Signal& s, std::size_t from, std::size_t length)
{
    double sum = 0;
    for (std::size_t i = from; i < from + length; i++)
        sum += s[i] * s[i];
    return std::sqrt(sum / static_cast<double>(length));
}

double LargestIn(const Signal& s, std::size_t from)
{
    double largest = 0;
    for (std::size_t i = from; i < s.size(); i++)
        largest = std::max(largest, std::abs(s[i]));
    return largest;
}

// Every sound rings on as its instrument does up to its last 10 ms (220
// frames), and only there fades to a few steps: the last 2 ms (44 frames) some
// 28 dB under the loudest 2 ms, and no crest there above 4.2 steps, so that
// none passes 6 steps once the offset of 0.6 and the dither are added. But a
// crest in the last 35 frames (1.6 ms) still leaves 2 steps of 128 with the
// offset, 2.6 steps above or 3.8 below, so that a sound ends audibly at its
// fixed length. The fade is a gain that glides from 1 to what the tail needs
// over the 8 ms before the last 2 ms, and holds there.
constexpr std::size_t FADE = 220;

void FitTail(Signal& y)
{
    const std::size_t window = 44, last = 35;
    double loudest = 0;
    for (std::size_t i = 0; i + window <= y.size(); i += window / 4)
        loudest = std::max(loudest, Level(y, i, window));
    std::size_t tail = y.size() - window;
    double gain = loudest * std::pow(10.0, -28.0 / 20) / Level(y, tail, window);
    auto [low, high] = std::minmax_element(y.end() - static_cast<std::ptrdiff_t>(last), y.end());
    gain = std::max(gain, std::min(2.6 / std::max(*high, 1e-9), 3.8 / std::max(-*low, 1e-9)));
    gain = std::min(gain, 4.2 / LargestIn(y, tail));
    const std::size_t glide = FADE - window, from = y.size() - FADE;
    for (std::size_t i = from; i < y.size(); i++) {
        double u = std::min(1.0, static_cast<double>(i - from) / static_cast<double>(glide));
        y[i] *= std::pow(gain, u * u * (3 - 2 * u));
    }
}

// The signal in steps away from 128, with `peak` as its largest excursion: each
// sound has its own level, none is normalised. A sound that `Fades` gets its
// tail fitted; the looped one runs on into its own start. `id` seeds the dither,
// which a tone takes where it is quiet (DitherShare).
//
// The mean is held at 0.6 steps above silence on purpose: the bank's sounds sit a
// little above 128 on average, and 0.6 keeps a one-sided sound, whose other side
// is all 128, above 128.1 over both sides too. The signal's own mean is taken out
// first, then an offset is found so that the rounded steps average 0.6.
enum class End { Fades, Loops };

std::vector<int> Steps(Signal s, int peak, std::uint64_t id, Kind kind, End end = End::Fades)
{
    double mean = 0;
    for (double x : s)
        mean += x;
    mean /= static_cast<double>(s.size());
    for (double& x : s)
        x -= mean;
    if (end == End::Fades) {
        // A raised-cosine ramp over the first 0.27 ms, from silence: no sound
        // starts on a crest, and each still leaves 2 steps of 128 in it.
        for (std::size_t i = 0; i < 6; i++)
            s[i] *= 0.5 - 0.5 * std::cos(PI * static_cast<double>(i) / 6);
    }
    double high = 0, low = 0;
    for (double x : s) {
        high = std::max(high, x);
        low = std::min(low, x);
    }
    if (peak == FULL_SCALE && high > -low) {
        // Only the negative side reaches full scale (byte 0).
        for (double& x : s)
            x = -x;
        std::swap(high, low);
        high = -high;
        low = -low;
    }
    // The largest excursion lands exactly on an integer, away from any rounding
    // edge, and takes no dither, so that it is the sound's peak exactly.
    auto extreme = std::ranges::max_element(s, {}, [](double x) { return std::abs(x); }) - s.begin();
    Signal dither = Dither(static_cast<int>(s.size()), id);
    dither[static_cast<std::size_t>(extreme)] = 0;
    std::vector<int> steps(s.size());
    double offset = 0.6;
    for (int round = 0; round < 4; round++) {
        double gain = peak == FULL_SCALE ? (peak + offset) / -low
                                         : std::min((peak - offset) / high, (peak + offset) / -low);
        Signal y = Scaled(s, gain);
        if (end == End::Fades)
            FitTail(y);
        Signal share = DitherShare(y, kind);
        double sum = 0;
        for (std::size_t i = 0; i < s.size(); i++) {
            int step = RoundToStep(y[i] + offset + share[i] * dither[i]);
            steps[i] = peak == FULL_SCALE ? std::clamp(step, -128, 127) : std::clamp(step, -peak, peak);
            sum += steps[i];
        }
        offset += 0.6 - sum / static_cast<double>(s.size());
    }
    return steps;
}

Bytes Frames(const std::vector<int>& steps, Side side)
{
    Bytes bytes;
    for (int step : steps) {
        std::uint8_t sample = Sample(step);
        bytes.push_back(side == Side::Right ? 128 : sample);
        bytes.push_back(side == Side::Left ? 128 : sample);
    }
    return bytes;
}

void PutWord(Bytes& to, std::uint32_t value, int size)
{
    for (int i = 0; i < size; i++)
        to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes WaveFile(const Bytes& frames)
{
    auto size = static_cast<std::uint32_t>(frames.size());
    Bytes file;
    for (char c : std::string("RIFF"))
        file.push_back(static_cast<std::uint8_t>(c));
    PutWord(file, 36 + size, 4);
    for (char c : std::string("WAVEfmt "))
        file.push_back(static_cast<std::uint8_t>(c));
    PutWord(file, 16, 4);          // plain PCM format chunk
    PutWord(file, 1, 2);           // PCM
    PutWord(file, 2, 2);           // channels
    PutWord(file, SAMPLE_RATE, 4); // frames per second
    PutWord(file, 2 * SAMPLE_RATE, 4);
    PutWord(file, 2, 2);           // bytes per frame
    PutWord(file, 8, 2);           // bits per sample
    for (char c : std::string("data"))
        file.push_back(static_cast<std::uint8_t>(c));
    PutWord(file, size, 4);
    file.insert(file.end(), frames.begin(), frames.end());
    return file;
}

bool Write(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "drumsynth: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: drumsynth OUTDIR\n");
        return 2;
    }
    std::string dir = argv[1];
    bool ok = true;
    auto save = [&](const char* name, const Bytes& frames) {
        ok = Write(dir + "/" + name + ".wav", WaveFile(frames)) && ok;
    };

    // Frame counts are the data sizes of the bank divided by two.
    const Kind tone = Kind::Tone, noisy = Kind::Noise;
    std::vector<int> bass = Steps(BassDrum(2326, 1000), 118, 1000, tone);
    save("1000-bass-drum", Frames(bass, Side::Both));
    save("1001-h-tom-1", Frames(Steps(Tom(3948, 240, 180, 0.09, 1001), 110, 1001, tone), Side::Both));
    // A floor tom: tuned above the bass drum, its upper modes strong, ringing long.
    save("1002-b-tom-1", Frames(Steps(Tom(2327, 106, 87, 0.16, 1002, 1.6), 115, 1002, tone), Side::Both));
    {
        // The bass drum requantised with a little dither where it is loud, then
        // 28 frames of near silence: every byte within one step of the bass
        // drum's, and its faded tail as it is.
        Noise dither(1006);
        std::vector<int> steps = bass;
        for (int& step : steps)
            step += step > 6 || step < -6 ? RoundToStep(0.6 * dither.Next()) : 0;
        for (int i = 0; i < 28; i++)
            steps.push_back(dither.Next() < 0 ? 0 : 1);
        save("1006-bass-drum-2", Frames(steps, Side::Both));
    }
    save("1007-elec-drum", Frames(Steps(ElecDrum(2348, 1007), 112, 1007, tone), Side::Both));

    save("1010-hi-hat-close", Frames(Steps(HiHat(1049, 0.02, 0, 1010), 90, 1010, noisy), Side::Right));
    save("1011-hi-hat-open",
         Frames(Steps(HiHat(18955, 0.45, 0.007, 1011), FULL_SCALE, 1011, noisy), Side::Right));
    // The closed hi-hat, same noise, upside down.
    save("1015-hi-hat-close-2",
         Frames(Steps(Scaled(HiHat(1051, 0.02, 0, 1010), -1), 90, 1015, noisy), Side::Right));

    save("1020-cymbal", Frames(Steps(Cymbal(24937, 1020), 110, 1020, noisy), Side::Left));
    save("1023-tambourin", Frames(Steps(Tambourin(2627, 30, 0.025, 1023), 95, 1023, noisy), Side::Left));
    save("1025-maracas-1", Frames(Steps(Maracas(2101, 6500, 1025), 85, 1025, noisy), Side::Left));

    save("1030-snare-drum", Frames(Steps(Snare(2363, 1.4, 1030), FULL_SCALE, 1030, noisy), Side::Both));
    save("1031-drum-roll", Frames(Steps(DrumRoll(4464, 14, 1031), 100, 1031, noisy, End::Loops), Side::Both));
    save("1032-brush", Frames(Steps(Brush(1046, 2200, 4500, 0.006, 1032), 66, 1032, noisy), Side::Both));
    save("1033-rim-shot", Frames(Steps(RimShot(791, 0.5, 0.012, 1033), 110, 1033, tone), Side::Both));
    // Variants of brush, rim shot and snare: a brush swept lower and slower, a
    // rim shot with more of the shell's body and another stick, and a snare
    // with its wires tighter.
    save("1035-brush-2", Frames(Steps(Brush(1047, 1500, 3500, 0.009, 1032), 70, 1035, noisy), Side::Both));
    save("1036-rim-shot-2", Frames(Steps(RimShot(791, 1.4, 0.02, 1036), 105, 1036, tone), Side::Both));
    save("1037-snare-drum-2", Frames(Steps(Snare(2363, 1.5, 1030), FULL_SCALE, 1037, noisy), Side::Both));

    save("1040-maracas-2", Frames(Steps(Maracas(2090, 6200, 1040), 80, 1040, noisy), Side::Right));
    save("1041-tambourin", Frames(Steps(Tambourin(2627, 32, 0.035, 1041), 92, 1041, noisy), Side::Right));
    Bytes highTom2 = Frames(Steps(Tom(4009, 195, 150, 0.09, 1042), 58, 1042, tone), Side::Right);
    Bytes lowTom2 = Frames(Steps(Tom(2365, 115, 88, 0.18, 1043), 100, 1043, tone), Side::Right);
    save("1042-h-tom-2", highTom2);
    save("1043-b-tom-2", lowTom2);
    save("1045-claves", Frames(Steps(Claves(626, 1045), 105, 1045, tone), Side::Right));
    save("1046-h-tom-2-copy", highTom2);
    save("1047-b-tom-2-copy", lowTom2);

    save("1050-cow-bell", Frames(Steps(CowBell(1906), 100, 1050, tone), Side::Left));
    save("1052-hand-clap", Frames(Steps(HandClap(1567, 1052), 100, 1052, noisy), Side::Left));
    return ok ? 0 : 1;
}

// The player's sound bank: the 27 WAVE files in sounds/ and the same sounds as
// resources in the player's compiled resource file.

#include <gtest/gtest.h>

#include "platform/resource_blob.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int SAMPLE_RATE = 22050;

enum class Side { Both, Right, Left };

// PEAK_BETWEEN: the largest excursion lies strictly between 58 and 128 steps.
constexpr int PEAK_BETWEEN = -1;

struct Sound {
    int id;
    int bytes;
    int data;
    Side side;
    int peak;
};

const Sound BANK[] = {
    {1000, 4696, 4652, Side::Both, PEAK_BETWEEN},
    {1001, 7940, 7896, Side::Both, PEAK_BETWEEN},
    {1002, 4698, 4654, Side::Both, PEAK_BETWEEN},
    {1006, 4752, 4708, Side::Both, PEAK_BETWEEN},
    {1007, 4740, 4696, Side::Both, PEAK_BETWEEN},
    {1010, 2142, 2098, Side::Right, PEAK_BETWEEN},
    {1011, 37954, 37910, Side::Right, 128},
    {1015, 2146, 2102, Side::Right, PEAK_BETWEEN},
    {1020, 49918, 49874, Side::Left, PEAK_BETWEEN},
    {1023, 5298, 5254, Side::Left, PEAK_BETWEEN},
    {1025, 4246, 4202, Side::Left, PEAK_BETWEEN},
    {1030, 4770, 4726, Side::Both, 128},
    {1031, 8972, 8928, Side::Both, PEAK_BETWEEN},
    {1032, 2136, 2092, Side::Both, PEAK_BETWEEN},
    {1033, 1626, 1582, Side::Both, PEAK_BETWEEN},
    {1035, 2138, 2094, Side::Both, PEAK_BETWEEN},
    {1036, 1626, 1582, Side::Both, PEAK_BETWEEN},
    {1037, 4770, 4726, Side::Both, 128},
    {1040, 4224, 4180, Side::Right, PEAK_BETWEEN},
    {1041, 5298, 5254, Side::Right, PEAK_BETWEEN},
    {1042, 8062, 8018, Side::Right, 58},
    {1043, 4774, 4730, Side::Right, PEAK_BETWEEN},
    {1045, 1296, 1252, Side::Right, PEAK_BETWEEN},
    {1046, 8062, 8018, Side::Right, 58},
    {1047, 4774, 4730, Side::Right, PEAK_BETWEEN},
    {1050, 3856, 3812, Side::Left, PEAK_BETWEEN},
    {1052, 3178, 3134, Side::Left, PEAK_BETWEEN},
};

const std::filesystem::path SOUNDS_DIR = SOUNDS_DIRECTORY;

Bytes ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one file in sounds/ whose name starts with "<id>-".
std::optional<std::filesystem::path> SoundFile(int id)
{
    std::optional<std::filesystem::path> found;
    std::string prefix = std::to_string(id) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(SOUNDS_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && entry.path().extension() == ".wav") {
            if (found)
                return std::nullopt;
            found = entry.path();
        }
    }
    return found;
}

std::map<int, Bytes> LoadFiles()
{
    std::map<int, Bytes> files;
    for (const Sound& sound : BANK) {
        if (auto path = SoundFile(sound.id))
            files[sound.id] = ReadAll(*path);
    }
    return files;
}

const std::map<int, Bytes>& Files()
{
    static const std::map<int, Bytes> files = LoadFiles();
    return files;
}

// ---- The player's compiled resource file (.res) ----------------------------------

const Bytes& PlayerResFile()
{
    static const Bytes res = ReadAll(PLAYER_RES_PATH);
    return res;
}

bool IsWave(const platform::ResourceEntry& e)
{
    static const std::uint8_t wave[] = {'W', 0, 'A', 0, 'V', 0, 'E', 0};
    return !e.type.isOrdinal && std::ranges::equal(e.type.text, wave);
}

// The data of WAVE resource `id`, when there is exactly one.
std::optional<Bytes> WaveResource(int id)
{
    std::optional<Bytes> found;
    int count = 0;
    platform::WalkResources(PlayerResFile(), [&](const platform::ResourceEntry& e) {
        if (IsWave(e) && e.name.isOrdinal && e.name.ordinal == id) {
            found = Bytes(e.data.begin(), e.data.end());
            count++;
        }
        return true;
    });
    return count == 1 ? found : std::nullopt;
}

// ---- Measures on the samples ------------------------------------------------------

struct Frames {
    std::vector<int> left, right; // steps away from 128
};

Frames Split(const Bytes& file)
{
    Frames f;
    for (std::size_t i = 44; i + 1 < file.size(); i += 2) {
        f.left.push_back(file[i] - 128);
        f.right.push_back(file[i + 1] - 128);
    }
    return f;
}

// The channel that carries the sound; for both sides, the left.
const std::vector<int>& Sounding(const Frames& f, Side side)
{
    return side == Side::Right ? f.right : f.left;
}

double Correlation(const std::vector<int>& a, const std::vector<int>& b)
{
    std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; i++) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; i++) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

Bytes ExpectedHeader(std::uint32_t data)
{
    Bytes h;
    auto text = [&](const char* s) {
        for (int i = 0; i < 4; i++)
            h.push_back(static_cast<std::uint8_t>(s[i]));
    };
    auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; i++)
            h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    text("RIFF");
    put(data + 36, 4);
    text("WAVE");
    text("fmt ");
    put(16, 4);
    put(1, 2);     // PCM
    put(2, 2);     // stereo
    put(22050, 4); // frames per second
    put(44100, 4); // bytes per second
    put(2, 2);     // block align
    put(8, 2);     // bits per sample
    text("data");
    put(data, 4);
    return h;
}

// Every property that a sound of the bank has on its own.
void CheckSound(const Sound& sound, const Bytes& file)
{
    ASSERT_EQ(file.size(), static_cast<std::size_t>(sound.bytes));
    ASSERT_EQ(sound.data % 2, 0);
    // A fixed 44-byte header with these sizes leaves room for the "fmt " and
    // "data" chunks only, and nothing after the data.
    ASSERT_EQ(Bytes(file.begin(), file.begin() + 44), ExpectedHeader(static_cast<std::uint32_t>(sound.data)));

    Frames f = Split(file);
    const int frames = sound.data / 2;
    ASSERT_EQ(f.left.size(), static_cast<std::size_t>(frames));

    double sum = 0, sounding = 0;
    for (int i = 0; i < frames; i++) {
        sum += 256 + f.left[i] + f.right[i];
        sounding += 128 + Sounding(f, sound.side)[i];
    }
    double mean = sum / (2.0 * frames);
    EXPECT_GT(mean, 128.1);
    EXPECT_LT(mean, 129.1);
    double soundingMean = sounding / frames;
    EXPECT_GT(soundingMean, 128.1) << "mean of the sounding side";
    EXPECT_LT(soundingMean, 129.1) << "mean of the sounding side";

    int first = -1, last = -1, peak = 0;
    for (int i = 0; i < frames; i++) {
        int excursion = std::max(std::abs(f.left[i]), std::abs(f.right[i]));
        peak = std::max(peak, excursion);
        if (excursion > 2) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    // Frame i plays i / 22050 s after the start: 0.3 ms is 6.6 frames, 1.6 ms 35.3.
    EXPECT_GE(first, 0);
    EXPECT_LE(first * 10000, 3 * SAMPLE_RATE) << "leaves 128 +- 2 at frame " << first;
    EXPECT_LE((frames - 1 - last) * 10000, 16 * SAMPLE_RATE)
        << "back within 128 +- 2 after frame " << last << " of " << frames;

    if (sound.peak == PEAK_BETWEEN) {
        EXPECT_GT(peak, 58);
        EXPECT_LT(peak, 128);
    } else {
        EXPECT_EQ(peak, sound.peak);
    }

    for (int i = 0; i < frames; i++) {
        switch (sound.side) {
        case Side::Both:
            ASSERT_LE(std::abs(f.left[i] - f.right[i]), 8) << "frame " << i;
            break;
        case Side::Right:
            ASSERT_EQ(f.left[i], 0) << "left byte of frame " << i;
            break;
        case Side::Left:
            ASSERT_EQ(f.right[i], 0) << "right byte of frame " << i;
            break;
        }
    }
}

void PrintTo(const Sound& s, std::ostream* os)
{
    *os << s.id;
}

enum class Source { File, Resource };

void PrintTo(Source s, std::ostream* os)
{
    *os << (s == Source::File ? "file" : "resource");
}

class EverySound : public testing::TestWithParam<std::tuple<Sound, Source>> {};

TEST_P(EverySound, HasTheLayoutSizeLevelAndSideOfTheBank)
{
    auto [sound, source] = GetParam();
    if (source == Source::File) {
        auto path = SoundFile(sound.id);
        ASSERT_TRUE(path) << "no single sounds/" << sound.id << "-*.wav";
        CheckSound(sound, ReadAll(*path));
    } else {
        auto data = WaveResource(sound.id);
        ASSERT_TRUE(data) << "no single WAVE resource " << sound.id;
        CheckSound(sound, *data);
    }
}

INSTANTIATE_TEST_SUITE_P(Bank, EverySound,
                         testing::Combine(testing::ValuesIn(BANK), testing::Values(Source::File, Source::Resource)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param).id) +
                                    (std::get<1>(info.param) == Source::File ? "_file" : "_resource");
                         });

constexpr int LOOPED = 1031;

class EveryOneShot : public testing::TestWithParam<Sound> {};

// A sound that stops at its fixed length must have died away by then, or each
// press ends in a click: its last 2 ms at least 24 dB under its loudest 2 ms,
// and no byte of them more than 6 steps from 128. But it fades only over its
// last 10 ms or so and rings as its instrument does until then, as a real one
// cut at that length would: the 2 ms that end 12 ms before its end are no more
// than 22 dB under its loudest 2 ms.
TEST_P(EveryOneShot, FadesBeforeItsEnd)
{
    const Sound sound = GetParam();
    if (sound.id == LOOPED)
        GTEST_SKIP() << "the drum roll runs on into its own start";
    const std::vector<int> x = Sounding(Split(Files().at(sound.id)), sound.side);
    const std::size_t window = 2 * SAMPLE_RATE / 1000;
    ASSERT_GT(x.size(), 2 * window);
    auto level = [&](std::size_t from) {
        double sum = 0;
        for (std::size_t i = from; i < from + window; i++)
            sum += static_cast<double>(x[i]) * x[i];
        return std::sqrt(sum / static_cast<double>(window));
    };
    double loudest = 0;
    for (std::size_t i = 0; i + window <= x.size(); i++)
        loudest = std::max(loudest, level(i));
    const std::size_t tail = x.size() - window;
    double below = 20 * std::log10(loudest / level(tail));
    EXPECT_GE(below, 24) << "last 2 ms only " << below << " dB under the loudest";
    const std::size_t beforeFade = tail - 12 * SAMPLE_RATE / 1000;
    double ringing = 20 * std::log10(loudest / level(beforeFade));
    EXPECT_LE(ringing, 22) << "already " << ringing << " dB under the loudest 12 ms before the end";
    for (std::size_t i = tail; i < x.size(); i++)
        EXPECT_LE(std::abs(x[i]), 6) << "frame " << i << " of " << x.size();
}

INSTANTIATE_TEST_SUITE_P(Bank, EveryOneShot, testing::ValuesIn(BANK),
                         [](const auto& info) { return std::to_string(info.param.id); });

TEST(SoundFiles, AreTheBankAndNothingElse)
{
    int wavs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SOUNDS_DIR))
        wavs += entry.path().extension() == ".wav";
    EXPECT_EQ(wavs, 27);
    EXPECT_EQ(Files().size(), 27u);
}

// Equal and related sounds, compared on the sounding side.
TEST(SoundFiles, RelatedSoundsAreRelatedAndNoOthersEqual)
{
    const auto& files = Files();
    ASSERT_EQ(files.size(), 27u);
    for (auto a = files.begin(); a != files.end(); ++a) {
        for (auto b = std::next(a); b != files.end(); ++b) {
            bool copy = (a->first == 1042 && b->first == 1046) || (a->first == 1043 && b->first == 1047);
            EXPECT_EQ(a->second == b->second, copy) << a->first << " and " << b->first;
        }
    }

    auto side = [&](int id, Side s) { return Sounding(Split(files.at(id)), s); };

    // 1006 is the bass drum within 2 steps, then 28 frames within 1 step of 128.
    Frames bass = Split(files.at(1000)), variant = Split(files.at(1006));
    ASSERT_EQ(variant.left.size(), bass.left.size() + 28);
    for (std::size_t i = 0; i < variant.left.size(); i++) {
        int limit = i < bass.left.size() ? 2 : 1;
        int leftWant = i < bass.left.size() ? bass.left[i] : 0;
        int rightWant = i < bass.right.size() ? bass.right[i] : 0;
        ASSERT_LE(std::abs(variant.left[i] - leftWant), limit) << "frame " << i;
        ASSERT_LE(std::abs(variant.right[i] - rightWant), limit) << "frame " << i;
    }

    EXPECT_LT(Correlation(side(1015, Side::Right), side(1010, Side::Right)), -0.9) << "1015: 1010 inverted";
    EXPECT_GT(Correlation(side(1037, Side::Both), side(1030, Side::Both)), 0.9) << "1037 close to 1030";
    EXPECT_GT(Correlation(side(1035, Side::Both), side(1032, Side::Both)), 0.3) << "1035 like 1032";
    EXPECT_GT(Correlation(side(1036, Side::Both), side(1033, Side::Both)), 0.3) << "1036 like 1033";
}

// The player loops the drum roll: it must not die away before its end, and
// the step from its last frame to its first must be no larger than the steps
// inside. Its strokes come so fast that they merge, as in a real roll: no
// 5 ms (one period of the drum's body) is more than 2.5 times as loud as
// another, and its wires buzz on through the strokes, so that the steps from
// frame to frame, which the wires' high band makes, keep their size from one
// 5 ms to the next. A stroke starts without a jump: no step is more than five
// times the typical step.
TEST(SoundFiles, DrumRollLoopsWithoutSeam)
{
    const std::vector<int> roll = Split(Files().at(1031)).left;
    const int n = static_cast<int>(roll.size());
    // Level of `length` frames from `from`, going round the loop.
    auto rms = [&](int from, int length) {
        double sum = 0;
        for (int i = from; i < from + length; i++) {
            int x = roll[static_cast<std::size_t>((i % n + n) % n)];
            sum += static_cast<double>(x) * x;
        }
        return std::sqrt(sum / length);
    };
    const int ms = SAMPLE_RATE / 1000;
    EXPECT_GT(rms(n - 5 * ms, 5 * ms), rms(0, n) / 4);

    int largestStep = 0;
    for (int i = 1; i < n; i++)
        largestStep = std::max(largestStep, std::abs(roll[i] - roll[i - 1]));
    EXPECT_LE(std::abs(roll.front() - roll.back()), largestStep);

    // Frame-to-frame steps around the loop; steps[i] leads into frame i.
    std::vector<int> steps(roll.size());
    for (std::size_t i = 0; i < roll.size(); i++)
        steps[i] = roll[i] - roll[(i + roll.size() - 1) % roll.size()];
    auto stepRms = [&](int from, int length) {
        double sum = 0;
        for (int i = from; i < from + length; i++) {
            int d = steps[static_cast<std::size_t>(i % n)];
            sum += static_cast<double>(d) * d;
        }
        return std::sqrt(sum / length);
    };
    const int period = 5 * ms;
    double quietest = 1e9, loudest = 0, calmest = 1e9, busiest = 0;
    for (int at = 0; at < n; at++) {
        quietest = std::min(quietest, rms(at, period));
        loudest = std::max(loudest, rms(at, period));
        calmest = std::min(calmest, stepRms(at, period));
        busiest = std::max(busiest, stepRms(at, period));
    }
    EXPECT_LT(loudest, 2.5 * quietest) << "the strokes stand out";
    EXPECT_LT(busiest, 2.5 * calmest) << "the wires' buzz comes and goes";
    for (int i = 0; i < n; i++)
        EXPECT_LE(std::abs(steps[static_cast<std::size_t>(i)]), 5 * stepRms(0, n)) << "a jump into frame " << i;
}

// The pitch of the tonal sounds: the strongest frequency between 30 Hz and 4 kHz.
double StrongestFrequency(const std::vector<int>& samples)
{
    double best = 0, bestPower = -1;
    for (double f = 30; f <= 4000; f += 1) {
        double re = 0, im = 0;
        double step = 2 * 3.14159265358979323846 * f / SAMPLE_RATE;
        for (std::size_t i = 0; i < samples.size(); i++) {
            re += samples[i] * std::cos(step * static_cast<double>(i));
            im += samples[i] * std::sin(step * static_cast<double>(i));
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    return best;
}

struct Pitch {
    int id;
    Side side;
    double low, high; // where the strongest frequency of the whole sound lies
    bool falls;       // a drum whose pitch drops as it sounds
};

void PrintTo(const Pitch& p, std::ostream* os)
{
    *os << p.id;
}

// Each H tom well above its B tom, B Tom 1 as low as a floor tom but well
// above the bass drum; bass drum low; snare body near 200 Hz;
// claves and cow bell where these instruments ring.
const Pitch PITCHES[] = {
    {1000, Side::Both, 40, 150, true},    {1001, Side::Both, 170, 260, true},
    {1002, Side::Both, 80, 110, true},    {1042, Side::Right, 140, 220, true},
    {1043, Side::Right, 75, 130, true},   {1007, Side::Both, 80, 400, true},
    {1030, Side::Both, 150, 260, false},  {1045, Side::Right, 2300, 2700, false},
    {1050, Side::Left, 500, 850, false},
};

class TonalSound : public testing::TestWithParam<Pitch> {};

TEST_P(TonalSound, SoundsAtItsPitch)
{
    Pitch p = GetParam();
    std::vector<int> samples = Sounding(Split(Files().at(p.id)), p.side);
    double f = StrongestFrequency(samples);
    EXPECT_GE(f, p.low);
    EXPECT_LE(f, p.high);
    if (p.falls) {
        // The first and the last 25 ms.
        std::ptrdiff_t window = SAMPLE_RATE / 40;
        double start = StrongestFrequency({samples.begin(), samples.begin() + window});
        double end = StrongestFrequency({samples.end() - window, samples.end()});
        EXPECT_GT(start, 1.1 * end) << "pitch falls from " << start << " Hz to " << end << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Bank, TonalSound, testing::ValuesIn(PITCHES),
                         [](const auto& info) { return std::to_string(info.param.id); });

TEST(PlayerResources, HoldExactlyTheBankAsWaveResources)
{
    std::vector<platform::ResourceEntry> entries;
    ASSERT_TRUE(platform::WalkResources(PlayerResFile(), [&](const platform::ResourceEntry& e) {
        entries.push_back(e);
        return true;
    })) << "malformed " << PLAYER_RES_PATH;
    ASSERT_FALSE(entries.empty());
    // A compiled resource file opens with an empty entry.
    EXPECT_TRUE(entries[0].data.empty());
    EXPECT_TRUE(entries[0].type.isOrdinal);
    EXPECT_EQ(entries[0].type.ordinal, 0);

    // The sounds are the player's only resources.
    std::map<int, int> seen;
    for (std::size_t i = 1; i < entries.size(); i++) {
        const platform::ResourceEntry& e = entries[i];
        ASSERT_TRUE(IsWave(e)) << "entry " << i << " is not a WAVE resource";
        ASSERT_TRUE(e.name.isOrdinal) << "entry " << i;
        EXPECT_EQ(e.language, 1033) << e.name.ordinal;
        seen[e.name.ordinal]++;
        auto file = Files().find(e.name.ordinal);
        ASSERT_NE(file, Files().end()) << "no sound " << e.name.ordinal;
        EXPECT_TRUE(std::ranges::equal(e.data, file->second))
            << "resource " << e.name.ordinal << " differs from its file";
    }
    EXPECT_EQ(entries.size(), 28u);
    for (const Sound& sound : BANK)
        EXPECT_EQ(seen[sound.id], 1) << sound.id;
}

} // namespace

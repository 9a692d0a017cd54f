// The channel player against the recording layer: what each code plays, the
// poll loop's counts, and the error box of a failed start.
#include "player/player.h"
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// The final 1 is PM_REMOVE, which takes the message off the queue. The NULL window lets in
// messages posted to the thread, which is how the launcher sends its codes.
const std::string POLL = "PeekMessageA(NULL, 0, 0, 1)";
const std::string SLEEP = "Sleep(10)";
const std::string STOP = "PlaySoundA(NULL, NULL, 0x0)";

// A sound is named by its resource number. The flags 0x40005 mean a resource played without
// waiting for its end, and 0x4000D adds looping.
std::string Start(unsigned soundId, unsigned flags)
{
    char line[64];
    std::snprintf(line, sizeof line, "PlaySoundA(#%u, NULL, 0x%x)", soundId, flags);
    return line;
}

// The sound bank by bank: the variants that have a sound. Banks 6 and 7 have
// none, and no bank has variant 4.
const std::vector<unsigned> VARIANTS_WITH_SOUND[6] = {
    {0, 1, 2, 6, 7}, {0, 1, 5}, {0, 3, 5}, {0, 1, 2, 3, 5, 6, 7}, {0, 1, 2, 3, 5, 6, 7}, {0, 2},
};

// Bits 2 to 4 are the bank and bits 5 to 7 the variant: 104 gives bank 2, variant 3, which has a
// sound. The test for bank < 6 must come first, as the array has no entries for banks 6 and 7.
bool HasSound(unsigned masked)
{
    unsigned bank = (masked >> 2) & 7, variant = masked >> 5;
    return bank < 6 && std::count(VARIANTS_WITH_SOUND[bank].begin(),
                                  VARIANTS_WITH_SOUND[bank].end(), variant) == 1;
}

// The sound calls that a code message with this wParam must make.
std::vector<std::string> SoundCallsFor(WPARAM wParam)
{
    // Looks at the whole wParam before any masking. 300 has the low byte 44, a code that plays,
    // and must still be silent.
    if (wParam >= 255)
        return {}; // keepalive and above: not even a stop
    // The two lowest bits do not count, so codes 4 to 7 play the same sound.
    unsigned masked = wParam & 0xFC;
    if (masked >= 244 || !HasSound(masked))
        return {STOP};
    // For 44 this is bank 3, variant 1, so sound 1031, the one sound that loops. For 104 it is
    // 1023.
    unsigned soundId = 1000 + 10 * ((masked >> 2) & 7) + (masked >> 5);
    return {STOP, Start(soundId, masked == 44 ? 0x4000D : 0x40005)};
}

// The last empty poll is followed by a sleep too, so the counts of polls and sleeps are equal.
std::vector<std::string> EmptyPolls(int count)
{
    std::vector<std::string> calls;
    for (int i = 0; i < count; i++) {
        calls.push_back(POLL);
        calls.push_back(SLEEP);
    }
    return calls;
}

void Append(std::vector<std::string>& calls, const std::vector<std::string>& more)
{
    calls.insert(calls.end(), more.begin(), more.end());
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    // The lParam is an arbitrary mark that must not turn up in any call.
    static void Queue(UINT message, WPARAM wParam)
    {
        fake::script.polls.push_back(fake::Message(message, wParam, 0x7E57));
    }
    // Needed only ahead of another message, since polls past the end of the list are empty anyway.
    static void QueueEmptyPolls(int count)
    {
        for (int i = 0; i < count; i++)
            fake::script.polls.push_back(std::nullopt);
    }
    static int Run()
    {
        char commandLine[] = "ignored arguments";
        return PlayerMain(reinterpret_cast<HINSTANCE>(0x4000), nullptr, commandLine, SW_SHOWNORMAL);
    }
};

TEST(SoundBankRows, AreTheTwentySevenOfTheTable)
{
    // Checks the expectation itself: 27 rows, and exactly these 34 masked
    // values up to 240 without one.
    std::set<unsigned> withoutSound, expected = {24, 28, 40, 52, 56, 60, 68, 72, 88, 92, 96, 100,
                                                 180, 184, 188, 196, 200, 212, 216, 220, 228, 232};
    // Adds twelve values to the 22 above for 34. With the 27 rows that makes 61, every multiple of
    // 4 from 0 to 240.
    for (unsigned m = 116; m <= 160; m += 4)
        expected.insert(m);
    int rows = 0;
    for (unsigned m = 0; m <= 240; m += 4) {
        if (HasSound(m))
            rows++;
        else
            withoutSound.insert(m);
    }
    EXPECT_EQ(rows, 27);
    EXPECT_EQ(withoutSound, expected);
}

TEST_F(PlayerTest, EveryCodeValueMakesTheSoundCallsOfItsRow)
{
    std::vector<WPARAM> codes;
    for (WPARAM code = 0; code < 256; code++)
        codes.push_back(code);
    // Values beyond a byte, some of them with a low byte that would play, to show that the loop
    // does not cut wParam down before its check.
    for (WPARAM code : {256ul, 256ul + 44, 300ul, 511ul, 1000ul, 0xFFFFul, 0xFFFFFFFFul, 1ul << 32})
        codes.push_back(code);

    for (WPARAM code : codes) {
        SCOPED_TRACE("wParam " + std::to_string(code));
        fake::Reset();
        Queue(WM_USER, code);
        // Ends the run straight after the code, so no empty polls get into the log.
        Queue(WM_QUIT, 0);
        EXPECT_EQ(Run(), 0);
        std::vector<std::string> expected = {POLL};
        Append(expected, SoundCallsFor(code));
        expected.push_back(POLL);
        EXPECT_EQ(fake::Calls(), expected);
    }
}

// Calls PlayPadCode directly, past the loop's check for 255 and above. At this level 0x100 + 44
// does play sound 1031, so keeping large values out is the loop's task.
TEST_F(PlayerTest, OnlyTheLowByteOfACodeIsLookedUp)
{
    PlayPadCode(0x100 + 44);
    PlayPadCode(0xFF00 + 4);
    EXPECT_EQ(fake::Calls(), (std::vector<std::string>{STOP, Start(1031, 0x4000D), STOP,
                                                        Start(1010, 0x40005)}));
}

// With 10 ms a sleep, a player that hears nothing ends itself after a little over five seconds.
TEST_F(PlayerTest, WithNoMessagesEndsAfter512EmptyPollsAndSleeps)
{
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(fake::Calls(), EmptyPolls(512));
}

TEST_F(PlayerTest, QuitEndsWithItsWParamAndLeavesWhatFollowsUnhandled)
{
    // 7 shows that the result is the message's wParam; 0 is what the launcher posts. The single
    // poll proves that the code queued behind the quit is not fetched.
    for (WPARAM status : {7u, 0u}) {
        SCOPED_TRACE(status);
        fake::Reset();
        Queue(WM_QUIT, status);
        Queue(WM_USER, 0);
        EXPECT_EQ(Run(), static_cast<int>(status));
        EXPECT_EQ(fake::Calls(), std::vector<std::string>{POLL});
    }
}

TEST_F(PlayerTest, AnyMessageAfter511EmptyPollsGivesAFresh512)
{
    struct Case {
        UINT message;
        WPARAM wParam;
    } cases[] = {
        {WM_USER, 255},        // the keepalive
        {WM_USER, 256},        // above it: no sound call either
        {WM_USER, 0xFFFFFFFF},
        {WM_TIMER, 255},       // the id is not looked at
        {WM_USER, 0},          // a code that plays
        {WM_USER, 254},        // a code that only stops
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("message " + std::to_string(c.message) + " wParam " + std::to_string(c.wParam));
        fake::Reset();
        // One poll short of the limit. The message then restarts the count, so a run makes 511 + 1
        // + 512 = 1024 polls in all.
        QueueEmptyPolls(511);
        Queue(c.message, c.wParam);
        EXPECT_EQ(Run(), 0);
        std::vector<std::string> expected = EmptyPolls(511);
        expected.push_back(POLL);
        Append(expected, SoundCallsFor(c.wParam));
        Append(expected, EmptyPolls(512));
        EXPECT_EQ(fake::Calls(), expected);
    }
}

// A sleep follows an empty poll only, so waiting codes are worked off at once, each one stopping
// the sound before it.
TEST_F(PlayerTest, QueuedCodesAreHandledInOrderWithoutSleeping)
{
    Queue(WM_USER, 0);
    Queue(WM_USER, 44);
    Queue(WM_USER, 4);
    Queue(WM_QUIT, 0);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(fake::Calls(),
              (std::vector<std::string>{POLL, STOP, Start(1000, 0x40005), POLL, STOP,
                                        Start(1031, 0x4000D), POLL, STOP, Start(1010, 0x40005),
                                        POLL}));
}

TEST_F(PlayerTest, AnyMessageIdButQuitCountsAsACode)
{
    // With wParam 0 each of these must play sound 1000, which shows that the loop does not pick
    // out WM_USER.
    for (UINT message : {0u, static_cast<UINT>(WM_CLOSE), static_cast<UINT>(WM_TIMER),
                         static_cast<UINT>(WM_COMMAND), WM_USER + 1u, 0xC123u}) {
        SCOPED_TRACE(message);
        fake::Reset();
        Queue(message, 0);
        Queue(WM_QUIT, 0);
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(fake::Calls(),
                  (std::vector<std::string>{POLL, STOP, Start(1000, 0x40005), POLL}));
    }
}

TEST_F(PlayerTest, AFailedStartShowsItsReasonAndTheLoopGoesOnAfresh)
{
    // The bare numbers lie beside reasons that do have a text: 8 follows MMSYSERR_NOMEM, and 32
    // and 34 enclose WAVERR_STILLPLAYING. They catch a range check in place of exact matches.
    struct Case {
        BOOL started;
        MMRESULT reason;
        const char* text; // nullptr: no box
    } cases[] = {
        {FALSE, MMSYSERR_INVALHANDLE, "INVALID HANDLE"},
        {FALSE, MMSYSERR_NODRIVER, "NO DRIVER"},
        {FALSE, MMSYSERR_NOMEM, "NO MEMORY"},
        {FALSE, WAVERR_STILLPLAYING, "STILL PLAYING"},
        {FALSE, MMSYSERR_NOERROR, nullptr},
        {FALSE, MMSYSERR_ERROR, nullptr},
        {FALSE, MMSYSERR_BADDEVICEID, nullptr},
        {FALSE, 8, nullptr},
        {FALSE, 32, nullptr},
        {FALSE, 34, nullptr},
        {TRUE, MMSYSERR_NODRIVER, nullptr}, // a start that worked says nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reason " + std::to_string(c.reason));
        fake::Reset();
        fake::script.startResult = c.started;
        fake::script.startError = c.reason;
        // Code 104 is sound 1023 and does not loop.
        Queue(WM_USER, 104);
        EXPECT_EQ(Run(), 0);

        // How the reason is asked for is the layer's business.
        std::vector<std::string> calls;
        // Leaves out the question for the reason, so the player may ask for it at any point or not
        // at all.
        for (const auto& call : fake::Calls())
            if (call != "GetSoundStartError()")
                calls.push_back(call);
        std::vector<std::string> expected = {POLL, STOP, Start(1023, 0x40005)};
        if (c.text != nullptr)
            expected.push_back("MessageBoxA(NULL, \"" + std::string(c.text) + "\", \"erreur\", 0x0)");
        // After the box, or without one, the loop still makes its full 512 empty polls; a failed
        // start does not end the player.
        Append(expected, EmptyPolls(512));
        EXPECT_EQ(calls, expected);
    }
}

} // namespace

// The pad window's dialog procedure against the recording layer: what each
// message posts, the keepalive rotation, and the MIDI input.
#include "launcher/launcher.h"
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Appears as 0xd1a1 in the expected call lines below.
const HWND WINDOW = reinterpret_cast<HWND>(0xD1A1);

// Each pad's id, channel and code.
const struct Pad {
    WORD id;
    int channel;
    // A code is 32 times the variant plus 4 times the channel: pad 831 on channel 2 has 3 * 32 + 2
    // * 4 = 104. A new row has to keep to this, because the player takes bank and variant back out
    // of the code.
    BYTE code;
} PADS[] = {
    {810, 0, 0},  {811, 0, 32},  {812, 0, 64},  {813, 0, 224}, {820, 1, 4},
    {821, 1, 36}, {830, 2, 8},   {831, 2, 104}, {832, 2, 168}, {840, 3, 12},
    {841, 3, 44}, {842, 3, 76},  {843, 3, 108}, {850, 4, 16},  {851, 4, 48},
    {852, 4, 80}, {853, 4, 112}, {854, 4, 176}, {860, 5, 20},  {861, 5, 84},
};

// Gives every channel a different id, such as 9133 for channel 3, so a post to the wrong player
// changes the line.
DWORD ThreadOf(int channel) { return 9100 + 11 * static_cast<DWORD>(channel); }

// 0x400 is WM_USER. Post(2, 104) gives "PostThreadMessageA(9122, 0x400, 104, 0)".
std::string Post(int channel, unsigned code)
{
    return "PostThreadMessageA(" + std::to_string(ThreadOf(channel)) + ", 0x400, " +
           std::to_string(code) + ", 0)";
}

// Packs wParam as WM_COMMAND does, the id in the low word and the notification in the high one: id
// 810 with notification 1 gives 66346. The cast comes before the shift because 0xFFFF << 16 does
// not fit in an int.
WPARAM Command(WORD id, WORD notification)
{
    return static_cast<WPARAM>(id) | static_cast<WPARAM>(notification) << 16;
}

class PadDialogTest : public ::testing::Test {
protected:
    // The table and the cursor are globals that outlive a test, so they are set back here. No
    // player is started in these tests; the thread id is the one field of the table filled in.
    void SetUp() override
    {
        fake::Reset();
        ChannelTable = ChannelTableType();
        for (int channel = 0; channel < CHANNEL_COUNT; channel++)
            ChannelTable.process[channel].dwThreadId = ThreadOf(channel);
        KeepAliveCursor = 0;
    }
    // The lParam is an arbitrary mark. The MIDI data tests call PadDialogProc themselves, as they
    // carry their message in it.
    static INT_PTR Send(UINT message, WPARAM wParam)
    {
        return PadDialogProc(WINDOW, message, wParam, 0x5EED);
    }
};

TEST_F(PadDialogTest, EachPadPostsItsCodeToItsChannelWhateverTheHighWord)
{
    for (const Pad& pad : PADS) {
        for (WORD notification : {WORD{BN_CLICKED}, WORD{1}, WORD{0xFFFF}}) {
            SCOPED_TRACE("id " + std::to_string(pad.id) + " high word " +
                         std::to_string(notification));
            fake::Reset();
            EXPECT_EQ(Send(WM_COMMAND, Command(pad.id, notification)), TRUE);
            // Compares Calls and not Effects, so even a stray GetLastError would fail.
            EXPECT_EQ(fake::Calls(), std::vector<std::string>{Post(pad.channel, pad.code)});
        }
    }
}

TEST_F(PadDialogTest, CommandsBesideThePadsAreLeftToTheDefaultHandling)
{
    // Mostly the ids just past each channel's last pad, with 809 just before the first. 2 is
    // missing on purpose: it is IDCANCEL and has its own test.
    for (WORD id : {1, 814, 822, 833, 844, 855, 862, 809, 0, 0xFFFF}) {
        SCOPED_TRACE(id);
        fake::Reset();
        EXPECT_EQ(Send(WM_COMMAND, Command(id, 0)), FALSE);
        EXPECT_TRUE(fake::Calls().empty());
    }
}

// The dialog's result is the 2 of IDCANCEL. The log holds nothing else because no MIDI device is
// open here.
TEST_F(PadDialogTest, CancelEndsTheDialogWithTwoWhateverTheHighWord)
{
    for (WORD notification : {WORD{0}, WORD{1}, WORD{0xFFFF}}) {
        SCOPED_TRACE(notification);
        fake::Reset();
        EXPECT_EQ(Send(WM_COMMAND, Command(IDCANCEL, notification)), TRUE);
        EXPECT_EQ(fake::Calls(), std::vector<std::string>{"EndDialog(0xd1a1, 2)"});
    }
}

TEST_F(PadDialogTest, InitialisationSetsTheTitleThenStartsTheTimer)
{
    // Any value but 0 would do; it lets the last check tell an untouched cursor from a reset one.
    KeepAliveCursor = 3;
    EXPECT_EQ(Send(WM_INITDIALOG, 0), TRUE);
    EXPECT_EQ(fake::Calls(),
              (std::vector<std::string>{"SetWindowTextA(0xd1a1, \" ZQPADORELLO - Version 2010.12.12\")",
                                        "SetTimer(0xd1a1, 1, 100, NULL)",
                                        "midiInGetNumDevs()"}));
    EXPECT_EQ(KeepAliveCursor, 3) << "the rotation is not reset";
}

// The seventh tick wraps round to channel 0. At 100 ms a tick each player hears from the window
// about every 600 ms, well inside the 512 sleeps of 10 ms after which an idle player ends.
TEST_F(PadDialogTest, KeepalivesGoToEachChannelInTurn)
{
    std::vector<std::string> expected;
    for (int channel : {0, 1, 2, 3, 4, 5, 0})
        expected.push_back(Post(channel, 255));
    for (int tick = 0; tick < 7; tick++)
        EXPECT_EQ(Send(WM_TIMER, 1), TRUE);
    EXPECT_EQ(fake::Calls(), expected);
}

// The rotation moves on with each WM_TIMER, whatever id wParam carries, so a second timer on this
// window would speed it up.
TEST_F(PadDialogTest, AnyTimerIdAdvancesTheRotation)
{
    EXPECT_EQ(Send(WM_TIMER, 7), TRUE);
    EXPECT_EQ(Send(WM_TIMER, 0), TRUE);
    EXPECT_EQ(Send(WM_TIMER, 1), TRUE);
    EXPECT_EQ(fake::Calls(), (std::vector<std::string>{Post(0, 255), Post(1, 255), Post(2, 255)}));
}

// Throws on an unknown id, so a mistyped pad in NOTES fails the test instead of passing as a note
// without a pad.
const Pad& PadOf(WORD id)
{
    for (const Pad& pad : PADS)
        if (pad.id == id)
            return pad;
    throw std::logic_error("no pad " + std::to_string(id));
}

// The note each pad is played by, and the pad's id.
const struct Note {
    // Several notes may share a pad, as 35 and 36 share 810, but a note should stand in one row:
    // the lookup below keeps the last match.
    BYTE note;
    WORD pad;
} NOTES[] = {
    {32, 842}, {33, 841}, {34, 813}, {35, 810}, {36, 810}, {37, 843}, {38, 840},
    {39, 861}, {41, 812}, {42, 820}, {43, 812}, {44, 820}, {45, 853}, {46, 821},
    {47, 853}, {48, 852}, {49, 830}, {50, 811}, {54, 831}, {56, 860}, {57, 830},
    {70, 832}, {75, 854}, {82, 850}, {83, 851},
};

// Packs a message as MM_MIM_DATA carries it, the status in the lowest byte: 0x99, 38, 100 becomes
// 0x642699.
LPARAM ShortMessage(BYTE status, BYTE first, BYTE second)
{
    return static_cast<LPARAM>(status | first << 8 | second << 16);
}

TEST_F(PadDialogTest, MidiDevicesOpenAtTheStartAndCloseAtTheEndTheFailingOnesLeftOut)
{
    // Device 0 works, 1 cannot be opened and 2 opens but does not start. So 1 gets no further
    // call, 2 is closed at once, and neither keeps the next device from being tried.
    fake::script.midiDevices = 3;
    fake::script.midiOpenResult = [](UINT device) {
        return device == 1 ? MMRESULT{MMSYSERR_ALLOCATED} : MMRESULT{MMSYSERR_NOERROR};
    };
    fake::script.midiStartResult = [](UINT device) {
        return device == 2 ? MMRESULT{MMSYSERR_ERROR} : MMRESULT{MMSYSERR_NOERROR};
    };
    EXPECT_EQ(Send(WM_INITDIALOG, 0), TRUE);
    EXPECT_EQ(fake::CallsOf("midi"),
              (std::vector<std::string>{"midiInGetNumDevs()", "midiInOpen(0, 0xd1a1, 0, 0x10000)",
                                        "midiInStart(0x3100)", "midiInOpen(1, 0xd1a1, 0, 0x10000)",
                                        "midiInOpen(2, 0xd1a1, 0, 0x10000)", "midiInStart(0x3102)",
                                        "midiInClose(0x3102)"}));
    // Clears the log but not the dialog's own record of open devices. Only device 0 may be closed
    // now, and that before the dialog ends, since its messages go to this window. The cancel also
    // leaves no device open for later tests.
    fake::Reset();
    EXPECT_EQ(Send(WM_COMMAND, Command(IDCANCEL, 0)), TRUE);
    EXPECT_EQ(fake::Calls(),
              (std::vector<std::string>{"midiInStop(0x3100)", "midiInReset(0x3100)",
                                        "midiInClose(0x3100)", "EndDialog(0xd1a1, 2)"}));
}

TEST_F(PadDialogTest, WithoutMidiDevicesTheWindowWorksAsBefore)
{
    EXPECT_EQ(Send(WM_INITDIALOG, 0), TRUE);
    EXPECT_EQ(fake::CallsOf("midi"), std::vector<std::string>{"midiInGetNumDevs()"});
    EXPECT_EQ(Send(WM_COMMAND, Command(831, 0)), TRUE);
    // Drops the pad's post so that the cancel is checked by itself.
    fake::Reset();
    EXPECT_EQ(Send(WM_COMMAND, Command(IDCANCEL, 0)), TRUE);
    EXPECT_EQ(fake::Calls(), std::vector<std::string>{"EndDialog(0xd1a1, 2)"});
}

TEST_F(PadDialogTest, EachMappedNoteOnPlaysItsPadOnAnyMidiChannelAndNoOtherNotePlays)
{
    for (int note = 0; note < 128; note++) {
        // Stays null for a note without a pad; such a note is still answered with TRUE but posts
        // nothing.
        const Note* mapped = nullptr;
        for (const Note& row : NOTES)
            if (row.note == note)
                mapped = &row;
        // The low four bits of the status are the MIDI channel, so these are the first, the tenth
        // and the last.
        for (BYTE status : {0x90, 0x99, 0x9F}) {
            for (BYTE velocity : {1, 100, 127}) {
                SCOPED_TRACE("note " + std::to_string(note) + " status " + std::to_string(status) +
                             " velocity " + std::to_string(velocity));
                fake::Reset();
                // wParam would be the sending device's handle. None is open in this test, so the
                // note has to play without a check against the open ones.
                EXPECT_EQ(PadDialogProc(WINDOW, MM_MIM_DATA, 0x3100,
                                        ShortMessage(status, static_cast<BYTE>(note), velocity)),
                          TRUE);
                std::vector<std::string> expected;
                if (mapped != nullptr)
                    expected.push_back(Post(PadOf(mapped->pad).channel, PadOf(mapped->pad).code));
                EXPECT_EQ(fake::Calls(), expected);
            }
        }
    }
}

// The reverse of the test above: a pad added to PADS without a row in NOTES fails here.
TEST_F(PadDialogTest, EveryPadHasANote)
{
    for (const Pad& pad : PADS) {
        bool found = false;
        for (const Note& row : NOTES)
            found = found || row.pad == pad.id;
        EXPECT_TRUE(found) << pad.id;
    }
}

TEST_F(PadDialogTest, MidiMessagesOtherThanANoteOnPlayNothing)
{
    // Nearly all cases use 36 or 38, which are mapped, so a message wrongly taken for a note-on
    // would post something. A note-on of velocity 0 counts as a note-off in MIDI. Data bytes stay
    // below 0x80: 0x80 | 36 would turn into note 36 if its top bit were just masked off.
    const struct {
        const char* what;
        LPARAM message;
    } cases[] = {
        {"note-off", ShortMessage(0x80, 36, 64)},
        {"note-off on channel 10", ShortMessage(0x89, 38, 0)},
        {"note-on of velocity 0", ShortMessage(0x90, 36, 0)},
        {"note-on of velocity 0 on channel 10", ShortMessage(0x99, 38, 0)},
        {"poly pressure", ShortMessage(0xA9, 36, 64)},
        {"control change", ShortMessage(0xB0, 36, 64)},
        {"program change", ShortMessage(0xC9, 36, 0)},
        {"channel pressure", ShortMessage(0xD0, 36, 0)},
        {"pitch bend", ShortMessage(0xE0, 36, 64)},
        {"song position", ShortMessage(0xF2, 36, 64)},
        {"clock", ShortMessage(0xF8, 0, 0)},
        {"no status byte", ShortMessage(36, 64, 0)},
        {"a velocity that is no data byte", ShortMessage(0x90, 36, 0x80)},
        {"a note that is no data byte", ShortMessage(0x90, 0x80 | 36, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset();
        EXPECT_EQ(PadDialogProc(WINDOW, MM_MIM_DATA, 0x3100, c.message), TRUE);
        EXPECT_TRUE(fake::Calls().empty());
    }
}

TEST_F(PadDialogTest, OtherMessagesAreLeftToTheDefaultHandling)
{
    for (UINT message : {0u, 0x000Fu /* paint */, static_cast<UINT>(WM_CLOSE),
                         static_cast<UINT>(WM_QUIT), static_cast<UINT>(WM_USER), 0x0100u /* key */,
                         static_cast<UINT>(MM_MIM_OPEN), static_cast<UINT>(MM_MIM_CLOSE)}) {
        SCOPED_TRACE(message);
        fake::Reset();
        // 810 is a pad's id, so a procedure that looked at wParam without regard to the message
        // would post here.
        EXPECT_EQ(Send(message, 810), FALSE);
        EXPECT_TRUE(fake::Calls().empty());
    }
}

} // namespace

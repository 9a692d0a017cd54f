// The pad window's dialog procedure against the recording layer: what each
// message posts, and the keepalive rotation.
#include "launcher/launcher.h"
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

namespace {

const HWND WINDOW = reinterpret_cast<HWND>(0xD1A1);

// Each pad's id, channel and code.
const struct Pad {
    WORD id;
    int channel;
    BYTE code;
} PADS[] = {
    {810, 0, 0},  {811, 0, 32},  {812, 0, 64},  {813, 0, 224}, {820, 1, 4},
    {821, 1, 36}, {830, 2, 8},   {831, 2, 104}, {832, 2, 168}, {840, 3, 12},
    {841, 3, 44}, {842, 3, 76},  {843, 3, 108}, {850, 4, 16},  {851, 4, 48},
    {852, 4, 80}, {853, 4, 112}, {854, 4, 176}, {860, 5, 20},  {861, 5, 84},
};

DWORD ThreadOf(int channel) { return 9100 + 11 * static_cast<DWORD>(channel); }

std::string Post(int channel, unsigned code)
{
    return "PostThreadMessageA(" + std::to_string(ThreadOf(channel)) + ", 0x400, " +
           std::to_string(code) + ", 0)";
}

WPARAM Command(WORD id, WORD notification)
{
    return static_cast<WPARAM>(id) | static_cast<WPARAM>(notification) << 16;
}

class PadDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        ChannelTable = ChannelTableType();
        for (int channel = 0; channel < CHANNEL_COUNT; channel++)
            ChannelTable.process[channel].dwThreadId = ThreadOf(channel);
        KeepAliveCursor = 0;
    }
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
            EXPECT_EQ(fake::Calls(), std::vector<std::string>{Post(pad.channel, pad.code)});
        }
    }
}

TEST_F(PadDialogTest, CommandsBesideThePadsAreLeftToTheDefaultHandling)
{
    for (WORD id : {1, 814, 822, 833, 844, 855, 862, 809, 0, 0xFFFF}) {
        SCOPED_TRACE(id);
        fake::Reset();
        EXPECT_EQ(Send(WM_COMMAND, Command(id, 0)), FALSE);
        EXPECT_TRUE(fake::Calls().empty());
    }
}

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
    KeepAliveCursor = 3;
    EXPECT_EQ(Send(WM_INITDIALOG, 0), TRUE);
    EXPECT_EQ(fake::Calls(),
              (std::vector<std::string>{"SetWindowTextA(0xd1a1, \" ZQPADORELLO - Version 2010.12.12\")",
                                        "SetTimer(0xd1a1, 1, 100, NULL)"}));
    EXPECT_EQ(KeepAliveCursor, 3) << "the rotation is not reset";
}

TEST_F(PadDialogTest, KeepalivesGoToEachChannelInTurn)
{
    std::vector<std::string> expected;
    for (int channel : {0, 1, 2, 3, 4, 5, 0})
        expected.push_back(Post(channel, 255));
    for (int tick = 0; tick < 7; tick++)
        EXPECT_EQ(Send(WM_TIMER, 1), TRUE);
    EXPECT_EQ(fake::Calls(), expected);
}

TEST_F(PadDialogTest, AnyTimerIdAdvancesTheRotation)
{
    EXPECT_EQ(Send(WM_TIMER, 7), TRUE);
    EXPECT_EQ(Send(WM_TIMER, 0), TRUE);
    EXPECT_EQ(Send(WM_TIMER, 1), TRUE);
    EXPECT_EQ(fake::Calls(), (std::vector<std::string>{Post(0, 255), Post(1, 255), Post(2, 255)}));
}

TEST_F(PadDialogTest, OtherMessagesAreLeftToTheDefaultHandling)
{
    for (UINT message : {0u, 0x000Fu /* paint */, static_cast<UINT>(WM_CLOSE),
                         static_cast<UINT>(WM_QUIT), static_cast<UINT>(WM_USER), 0x0100u /* key */}) {
        SCOPED_TRACE(message);
        fake::Reset();
        EXPECT_EQ(Send(message, 810), FALSE);
        EXPECT_TRUE(fake::Calls().empty());
    }
}

} // namespace

// The launcher against the recording layer: its start and shutdown
// sequences, and each way it ends early.
#include "launcher/launcher.h"
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Any nonzero value serves; its text, 0x4000, is written out again in Dialog(), so the two have to
// change together.
const HINSTANCE INSTANCE = reinterpret_cast<HINSTANCE>(0x4000);

// These constants must match the recording layer's lines character for character. 0x5e50 and
// 0x10ad are the default resource and loaded handles of fake::Script, so a changed default there
// has to be carried over here.
const std::string FIND = "FindResourceA(NULL, #1000, #10)";
const std::string LOAD = "LoadResource(NULL, 0x5e50)";
const std::string LOCK = "LockResource(0x10ad)";
// Write access, no sharing, create or overwrite, normal attributes. With a share mode of 0 nobody
// else can open or delete the file until the launcher closes it, which is why the tests insist on
// the close before any start or removal.
const std::string CREATE_FILE = "CreateFileA(\"zqpadorello.tmp\", 0x40000000, 0, NULL, 2, 0x80, NULL)";
const std::string CLOSE_FILE = "CloseHandle(0xf11e)";
// The six starts log the same text, because the line leaves out the two record pointers. What
// tells the channels apart is checked through fake::Starts().
const std::string START = "CreateProcessA(\"zqpadorello.tmp\", NULL, NULL, NULL, 0, 0x0, NULL, NULL)";
const std::string REMOVE = "remove(\"zqpadorello.tmp\")";
// \xE9 is an accented e as a single byte in the Western Windows code page, which the ANSI call
// expects. A hex escape swallows every hex digit after it, so rewording must not put a digit or a
// letter from a to f straight behind one.
const std::string WARNING = "MessageBoxA(NULL, \"Le fichier temporaire zqpadorello.tmp n'a pas "
                            "\xE9t\xE9 supprim\xE9.\", \"Avertissement\", 0x0)";

// An image with every byte value, line ends and an end-of-file mark among them.
std::vector<std::uint8_t> Image()
{
    // More than 65536 bytes, so a size cut to 16 bits would show up in the WriteFile line.
    std::vector<std::uint8_t> image(70001);
    // Since 7 is odd, each full block of 256 bytes holds every value once. The i >> 8 term shifts
    // each block by one: image[0] is 0, while image[256] is 1793 cut to a byte, 1, so neighbouring
    // blocks written in the wrong order are noticed.
    for (std::size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return image;
}

// The calls up to and including the starts that succeed before the dialog.
std::vector<std::string> StartSequence(std::size_t imageSize, int starts)
{
    // The file has to be closed before the first start, as it was opened without sharing.
    std::vector<std::string> calls = {FIND, LOAD, LOCK, "SizeofResource(NULL, 0x5e50)", CREATE_FILE,
                                      "WriteFile(0xf11e, " + std::to_string(imageSize) + ", NULL)",
                                      CLOSE_FILE};
    // A start that fails is logged like one that works, so a caller expecting a failure at channel
    // 2 passes 3.
    for (int i = 0; i < starts; i++)
        calls.push_back(START);
    return calls;
}

// Built at run time because the line contains the address of PadDialogProc, which differs from
// build to build.
std::string Dialog()
{
    return "DialogBoxParamA(0x4000, \"padorello\", NULL, " +
           fake::Pointer(reinterpret_cast<const void*>(&PadDialogProc)) + ", 0)";
}

// For each channel in turn: post WM_QUIT (0x12) to the player's thread, wait for its process
// without a time limit, then close the process handle and the thread handle. One player is
// finished completely before the next is told to quit, and the exact comparison in the test holds
// the launcher to that.
std::vector<std::string> Shutdown()
{
    std::vector<std::string> calls;
    for (int channel = 0; channel < 6; channel++) {
        calls.push_back("PostThreadMessageA(" + std::to_string(fake::ThreadId(channel)) +
                        ", 0x12, 0, 0)");
        calls.push_back("WaitForSingleObject(" + fake::Pointer(fake::ProcessHandle(channel)) +
                        ", 0xffffffff)");
        calls.push_back("CloseHandle(" + fake::Pointer(fake::ProcessHandle(channel)) + ")");
        calls.push_back("CloseHandle(" + fake::Pointer(fake::ThreadHandle(channel)) + ")");
    }
    return calls;
}

// Counts lines that begin with prefix. A line shorter than the prefix simply does not match, and a
// complete call line may be given as the prefix to count that one call.
int Count(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.compare(0, prefix.size(), prefix) == 0;
    }));
}

class LauncherTest : public ::testing::Test {
protected:
    // Tests that loop over cases call this again for each round, since the framework runs it just
    // once per test.
    void SetUp() override
    {
        // Has to come before the image is set, because it puts the default script back and would
        // discard the image. The table is then filled with garbage so that a record the launcher
        // forgets to clear is seen.
        fake::Reset();
        fake::script.image = Image();
        // What an earlier run could have left in the table.
        std::memset(&ChannelTable, 0xAB, sizeof ChannelTable);
    }

    static int Run()
    {
        // A writable array, since the parameter is a plain char pointer that a string literal
        // cannot be passed to.
        char commandLine[] = "ignored arguments";
        return LauncherMain(INSTANCE, nullptr, commandLine, SW_SHOWNORMAL);
    }
};

TEST_F(LauncherTest, RunsSixPlayersThenTheWindowThenQuitsThemInOrder)
{
    // A window that ends normally, and one that could not be created.
    for (INT_PTR dialogResult : {static_cast<INT_PTR>(IDCANCEL), static_cast<INT_PTR>(-1)}) {
        SCOPED_TRACE(dialogResult);
        // Starts the second round with an empty log and a dirty table; the script settings below
        // must follow it or they would be lost.
        SetUp();
        fake::script.dialogResult = dialogResult;
        // Begins as false, so the check at the end also fails if the dialog is never run.
        bool tableCompleteAtDialog = false;
        // Runs inside DialogBoxParamA, the one moment at which the pads are in use. By then all
        // six thread ids must be in the table, as the dialog procedure posts to them, and no quit
        // may have been posted.
        fake::script.dialog = [&](DLGPROC) {
            tableCompleteAtDialog = fake::CallsOf("PostThreadMessageA").empty();
            for (int channel = 0; channel < 6; channel++)
                tableCompleteAtDialog &= ChannelTable.process[channel].dwThreadId ==
                                             fake::ThreadId(channel);
        };

        EXPECT_EQ(Run(), 0);

        std::vector<std::string> expected = StartSequence(Image().size(), 6);
        expected.push_back(Dialog());
        for (const auto& call : Shutdown())
            expected.push_back(call);
        // Removal comes last because Windows refuses to delete the program file of a process that
        // is still running.
        expected.push_back(REMOVE);
        EXPECT_EQ(fake::Effects(), expected);
        // Compared inside EXPECT_TRUE so that a mismatch prints the message and not the bytes.
        EXPECT_TRUE(fake::Written() == Image()) << "the file differs from the image";
        EXPECT_TRUE(tableCompleteAtDialog);

        // Each channel's start got its own records: the start-up record with
        // its size alone, the process record zeroed.
        ASSERT_EQ(fake::Starts().size(), 6u);
        for (int channel = 0; channel < 6; channel++) {
            SCOPED_TRACE(channel);
            const fake::ProcessStart& start = fake::Starts()[channel];
            // The addresses prove that each channel uses its own slot; the call line does not show
            // them.
            EXPECT_EQ(start.startup, &ChannelTable.startup[channel]);
            EXPECT_EQ(start.process, &ChannelTable.process[channel]);
            const STARTUPINFOA& seen = start.startupSeen;
            EXPECT_EQ(seen.cb, sizeof(STARTUPINFOA));
            EXPECT_TRUE(seen.lpReserved == nullptr && seen.lpDesktop == nullptr &&
                        seen.lpTitle == nullptr && seen.dwX == 0 && seen.dwY == 0 &&
                        seen.dwXSize == 0 && seen.dwYSize == 0 && seen.dwXCountChars == 0 &&
                        seen.dwYCountChars == 0 && seen.dwFillAttribute == 0 &&
                        seen.dwFlags == 0 && seen.wShowWindow == 0 && seen.cbReserved2 == 0 &&
                        seen.lpReserved2 == nullptr && seen.hStdInput == nullptr &&
                        seen.hStdOutput == nullptr && seen.hStdError == nullptr)
                << "a start-up field besides cb is set";
            // This copy was taken before the call filled the record. SetUp left 0xAB in every
            // byte, so zeros here can come from the launcher alone.
            const PROCESS_INFORMATION& before = start.processSeen;
            EXPECT_TRUE(before.hProcess == nullptr && before.hThread == nullptr &&
                        before.dwProcessId == 0 && before.dwThreadId == 0)
                << "the process record was not zeroed";
        }
    }
}

TEST_F(LauncherTest, AFailedStartShowsOneBoxAndEndsAtOnce)
{
    // One case for each channel, so the failure is tried with none to five players already
    // running. The last code has its top bit set: 0x80070005 is 2147942405 unsigned, and less
    // 4294967296 that gives the -2147024891 shown.
    struct Case {
        int channel;
        DWORD error;
        const char* shown;
    } cases[] = {
        {0, ERROR_FILE_NOT_FOUND, "2"},  {1, ERROR_ACCESS_DENIED, "5"},
        {2, ERROR_BAD_EXE_FORMAT, "193"}, {3, ERROR_NOT_ENOUGH_MEMORY, "8"},
        {4, ERROR_NOT_ENOUGH_QUOTA, "1816"}, {5, 0x80070005, "-2147024891"}, // signed decimal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel));
        SetUp();
        fake::script.failingStart = c.channel;
        fake::script.startProcessError = c.error;

        EXPECT_EQ(Run(), 0);

        // No window, no post, no wait, no close, and the file stays.
        std::vector<std::string> expected = StartSequence(Image().size(), c.channel + 1);
        // The line break is part of the box's text. For channel 2 the whole log is eleven lines:
        // seven for the resource and the file, three starts and this box.
        expected.push_back("MessageBoxA(NULL, \"CreateProcess failed (" + std::string(c.shown) +
                           ").\n\", \"Erreur\", 0x0)");
        EXPECT_EQ(fake::Effects(), expected);
    }
}

TEST_F(LauncherTest, TheRemovalWarningComesOnceAndOnlyWhenRemoveFails)
{
    // The C library promises just zero for success and nonzero for failure, so both signs of
    // failure are tried.
    for (int removeResult : {0, -1, 1}) {
        SCOPED_TRACE(removeResult);
        SetUp();
        fake::script.removeResult = removeResult;

        EXPECT_EQ(Run(), 0);

        const auto& calls = fake::Effects();
        ASSERT_FALSE(calls.empty());
        // If the removal is missing, find gives the end, the tail is empty and both comparisons
        // below fail.
        std::vector<std::string> tail(std::find(calls.begin(), calls.end(), REMOVE), calls.end());
        if (removeResult == 0)
            EXPECT_EQ(tail, std::vector<std::string>{REMOVE});
        else
            EXPECT_EQ(tail, (std::vector<std::string>{REMOVE, WARNING}));
        // Counts over the whole run, so a box shown before the removal is caught as well.
        EXPECT_EQ(Count(calls, "MessageBoxA("), removeResult == 0 ? 0 : 1);
    }
}

// The checks common to every early end before a player is started.
void ExpectOneBoxAndNothingStarted(const std::vector<std::string>& calls)
{
    // Two counts that are both 1 mean that the single box is also one without an owner window.
    EXPECT_EQ(Count(calls, "MessageBoxA(NULL, "), 1);
    EXPECT_EQ(Count(calls, "MessageBoxA("), 1);
    for (const char* never : {"CreateProcessA(", "DialogBoxParamA(", "PostThreadMessageA(",
                              "WaitForSingleObject("})
        EXPECT_EQ(Count(calls, never), 0) << never;
    const auto box = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("MessageBoxA(", 0) == 0;
    });
    // Guards the dereference below. A failed ASSERT leaves just this helper and not the test that
    // called it, so callers must not rely on a box having been found.
    ASSERT_NE(box, calls.end());
    EXPECT_EQ(box->substr(box->size() - 6), ", 0x0)") << "not MB_OK";
}

TEST_F(LauncherTest, AMissingOrEmptyImageIsReportedBeforeAnythingIsWritten)
{
    // The lambdas capture nothing and so convert to plain function pointers; they work on the
    // global script.
    struct Case {
        const char* what;
        void (*arrange)();
    } cases[] = {
        {"no resource", [] { fake::script.resource = nullptr; }},
        {"not loaded", [] { fake::script.loaded = nullptr; }},
        {"not locked", [] { fake::script.lockGivesNull = true; }},
        {"empty", [] { fake::script.image.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Must follow SetUp, which restores the default handles and a full image.
        c.arrange();

        EXPECT_EQ(Run(), 0);

        const auto calls = fake::Effects();
        ExpectOneBoxAndNothingStarted(calls);
        EXPECT_EQ(Count(calls, "CreateFileA("), 0);
        EXPECT_EQ(Count(calls, "remove("), 0);
        // Nothing is read through a lookup that failed.
        for (const char* throughNothing :
             {"LoadResource(NULL, NULL)", "LockResource(NULL)", "SizeofResource(NULL, NULL)"})
            EXPECT_EQ(Count(calls, throughNothing), 0) << throughNothing;
    }
}

TEST_F(LauncherTest, AnImageThatCannotBeWrittenIsReportedAndNothingStarts)
{
    // A nonzero createError ends the run before the write. In the short write WriteFile reports
    // success but 70000 of 70001 bytes, so the launcher has to compare the count and not just the
    // result.
    struct Case {
        const char* what;
        DWORD createError, writeError;
        bool writeShort;
    } cases[] = {
        {"access denied", ERROR_ACCESS_DENIED, 0, false},
        {"a link", ERROR_CANT_RESOLVE_FILENAME, 0, false},
        {"in use", ERROR_SHARING_VIOLATION, 0, false},
        {"write fails", 0, ERROR_NOT_ENOUGH_QUOTA, false},
        {"short write", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::script.createFileError = c.createError;
        fake::script.writeError = c.writeError;
        fake::script.writeShort = c.writeShort;

        EXPECT_EQ(Run(), 0);

        const auto calls = fake::Effects();
        ExpectOneBoxAndNothingStarted(calls);
        const auto box = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("MessageBoxA(", 0) == 0;
        });
        // Needed again although the helper looks for the box too, since a fatal failure there does
        // not stop this test.
        ASSERT_NE(box, calls.end());
        EXPECT_NE(box->find("zqpadorello.tmp"), std::string::npos) << "the box names no file";
        // A file that was opened is closed once; nothing goes through a failed open.
        bool opened = c.createError == 0;
        // The exact line and the bare prefix must give the same count, which shows that no other
        // handle is closed.
        EXPECT_EQ(Count(calls, CLOSE_FILE), opened ? 1 : 0);
        EXPECT_EQ(Count(calls, "WriteFile("), opened ? 1 : 0);
        EXPECT_EQ(Count(calls, "CloseHandle("), opened ? 1 : 0);
        // What was written of the image goes once it is closed; a file that
        // was never opened is not touched.
        EXPECT_EQ(Count(calls, REMOVE), opened ? 1 : 0);
        EXPECT_EQ(Count(calls, "remove("), opened ? 1 : 0);
        if (opened) {
            // Compares positions in the log. A missing close would sit at the end position and
            // fail this check too.
            EXPECT_LT(std::find(calls.begin(), calls.end(), CLOSE_FILE) - calls.begin(),
                      std::find(calls.begin(), calls.end(), REMOVE) - calls.begin());
        }
    }
}

} // namespace

// CreateFileA and WriteFile on real files, and the errno values behind the
// error numbers.
#include "platform/internal.h"
#include "tests/layer/layer_support.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Exercises creating, writing and closing real files through the Win32 calls, inside a temporary
// folder for each test. Create asks for a write-only handle that replaces old content, and
// WriteThrough adds the write and the close. The tests compare content and mode afterwards, or
// take a StatusOf snapshot before a refused create and compare it with one taken after. The last
// test checks the errno table on its own, without any file.
HANDLE Create(LPCSTR name)
{
    return CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Uses lstat, so for a link it describes the link itself and not its target. A failure is recorded
// but does not stop the test, which then gets a zeroed status.
struct stat StatusOf(const char* path)
{
    struct stat status = {};
    EXPECT_EQ(lstat(path, &status), 0) << path;
    return status;
}

class FileTest : public layer::InTemporaryFolder {
protected:
    void SetUp() override
    {
        InTemporaryFolder::SetUp();
        // With an empty mask, the missing write bits seen in the tests can only be the layer's
        // doing. The mask belongs to the whole process, so TearDown has to put it back.
        previousMask_ = umask(0); // whatever the caller's mask, no write for others
    }
    void TearDown() override
    {
        umask(previousMask_);
        InTemporaryFolder::TearDown();
    }

    // Writes text through the layer and closes the file.
    static void WriteThrough(const char* name, const std::string& text)
    {
        HANDLE file = Create(name);
        // A fatal failure leaves only this function; the calling test goes on.
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        EXPECT_EQ(written, text.size());
        EXPECT_TRUE(CloseHandle(file));
    }

private:
    mode_t previousMask_ = 022;
};

TEST_F(FileTest, WritesANewFileOrReplacesAnOldOneWithoutWriteForOthers)
{
    WriteThrough("new", "image");
    EXPECT_EQ(layer::ReadFile("new"), "image");
    EXPECT_EQ(StatusOf("new").st_mode & 07777, 0644u);

    // The old content is longer than the new, so a file that was not cut to length would show its
    // tail.
    layer::WriteFile("old", "a much longer old content of the file");
    ASSERT_EQ(chmod("old", 0666), 0);
    WriteThrough("old", "short");
    EXPECT_EQ(layer::ReadFile("old"), "short");
    EXPECT_EQ(StatusOf("old").st_mode & 07777, 0644u);

    // An existing mode is narrowed, not reset: 0666 became 0644 above, but 0600 must stay 0600.
    layer::WriteFile("private", "old");
    ASSERT_EQ(chmod("private", 0600), 0);
    WriteThrough("private", "new");
    EXPECT_EQ(StatusOf("private").st_mode & 07777, 0600u);
}

TEST_F(FileTest, RefusesWhatItMustNotWriteThroughAndLeavesItUntouched)
{
    struct Case {
        const char* what;
        void (*arrange)();
        DWORD error; // 0: any
    } cases[] = {
        {"a link to a file", [] { fs::create_symlink("target", "name"); },
         ERROR_CANT_RESOLVE_FILENAME},
        {"a link to nothing", [] { fs::create_symlink("absent", "name"); },
         ERROR_CANT_RESOLVE_FILENAME},
        {"a folder", [] { fs::create_directory("name"); }, ERROR_ACCESS_DENIED},
        {"another user's file",
         [] {
             layer::WriteFile("name", "theirs");
             // Mode 0666 lets anyone write, so the refusal has to come from the owner. Giving the
             // file away needs root's powers, without which this case fails.
             ASSERT_EQ(chmod("name", 0666), 0);
             ASSERT_EQ(chown("name", layer::OTHER_USER, layer::OTHER_USER), 0);
         },
         ERROR_ACCESS_DENIED},
        {"a file with a second name", [] { fs::create_hard_link("target", "name"); },
         ERROR_ACCESS_DENIED},
        {"a pipe", [] { ASSERT_EQ(mkfifo("name", 0600), 0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Both names may be left over from the case before; remove_all also takes a folder, and
        // removes a link without following it.
        fs::remove_all("name", ignored);
        fs::remove("target", ignored);
        layer::WriteFile("target", "keep");
        // 0640 differs from the 0644 of a new file, so a changed mode would be noticed.
        ASSERT_EQ(chmod("target", 0640), 0);
        c.arrange();
        struct stat before = StatusOf("name");

        SetLastError(0);
        auto start = std::chrono::steady_clock::now();
        HANDLE file = Create("name");
        // Opening a pipe for writing normally waits for a reader, and here there is none, so the
        // create must refuse without waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            EXPECT_NE(GetLastError(), 0u);
        }
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);

        EXPECT_EQ(layer::ReadFile("target"), "keep");
        EXPECT_EQ(StatusOf("target").st_mode & 07777, 0640u);
        // Creating through the link to nothing would have made this file.
        EXPECT_FALSE(fs::exists("absent"));
        struct stat after = StatusOf("name");
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        // Tied to the wording of the case: if that text changes, this check is silently skipped.
        if (std::string(c.what) == "another user's file") {
            EXPECT_EQ(layer::ReadFile("name"), "theirs");
        }
    }
}

TEST_F(FileTest, ARunningImageCannotBeWritten)
{
    fs::copy_file(LAYER_HELPER, "image");
    // The helper outlives the test by far: it is killed below.
    setenv("LAYER_SLEEP_MS", "600000", 1);
    // The helper inherits this process's environment, so the sleep time is set before the start
    // and cleared right after it.
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA("image", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    unsetenv("LAYER_SLEEP_MS");
    std::string before = layer::ReadFile("image");

    SetLastError(0);
    EXPECT_EQ(Create("image"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Compared inside EXPECT_TRUE so that a failure does not print the whole binary.
    EXPECT_TRUE(layer::ReadFile("image") == before) << "the running image was changed";
    // A wait of zero only asks whether the process still runs; had it ended, the refusal above
    // would prove nothing.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the image ended before the test looked";

    kill(static_cast<pid_t>(process.dwProcessId), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

TEST_F(FileTest, NothingIsWrittenThroughAHandleThatIsNone)
{
    // Starts at 99 so that the 0 expected below must have been stored by WriteFile.
    DWORD written = 99;
    for (HANDLE file : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CloseHandle(file));
    }
}

// Several errno values share one error number, so the mapping cannot be reversed. The ETXTBSY and
// ELOOP rows give the numbers expected above for a running image and for links.
TEST(ErrorNumbers, FromErrno)
{
    struct Case {
        int error;
        DWORD expected;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ETXTBSY, ERROR_SHARING_VIOLATION},
        {ENOEXEC, ERROR_BAD_EXE_FORMAT},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EISDIR, ERROR_ACCESS_DENIED},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {ENOSPC, ERROR_DISK_FULL},
        {EDQUOT, ERROR_NOT_ENOUGH_QUOTA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(platform::Win32ErrorFromErrno(c.error), c.expected);
    }
}

} // namespace

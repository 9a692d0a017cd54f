// The file that a program creates is its own until it removes it: another
// program cannot take it over, the removal takes only that very file, and
// the owner can always read and run it back whatever the umask.
#include "platform/win32.h"
#include "tests/layer/layer_support.h"

#include <cstdio>
#include <grp.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

HANDLE Create(LPCSTR name)
{
    return CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool WriteThrough(const char* name, const std::string& text)
{
    HANDLE file = Create(name);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return CloseHandle(file) && wrote && written == text.size();
}

// What a create of name from another process gives: 0 or its error.
DWORD CreateElsewhere(const char* name)
{
    pid_t child = fork();
    if (child == 0) {
        HANDLE file = Create(name);
        _exit(file == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 999;
}

using FileOwnershipTest = layer::InTemporaryFolder;

TEST_F(FileOwnershipTest, AnotherProgramCannotCreateItUntilItIsRemoved)
{
    ASSERT_TRUE(WriteThrough("image", "first image"));
    struct stat before;
    ASSERT_EQ(stat("image", &before), 0);
    // The handle is closed: the file stays ours all the same.
    EXPECT_EQ(CreateElsewhere("image"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    struct stat after;
    ASSERT_EQ(stat("image", &after), 0);
    EXPECT_EQ(layer::ReadFile("image"), "first image");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    EXPECT_EQ(std::remove("image"), 0);
    EXPECT_FALSE(fs::exists("image"));
    EXPECT_EQ(CreateElsewhere("image"), 0u);
}

TEST_F(FileOwnershipTest, TheRemovalTakesOnlyTheFileThatWasWritten)
{
    struct Case {
        const char* what;
        void (*replace)();
    } cases[] = {
        {"moved away, notes put in its place",
         [] {
             fs::rename("image", "moved");
             layer::WriteFile("image", "notes");
         }},
        {"moved away, a folder put in its place",
         [] {
             fs::rename("image", "moved");
             fs::create_directory("image");
         }},
        {"removed by someone else", [] { fs::rename("image", "moved"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all("image", ignored);
        fs::remove_all("moved", ignored);
        ASSERT_TRUE(WriteThrough("image", "the image"));
        c.replace();
        EXPECT_NE(std::remove("image"), 0);
        EXPECT_EQ(layer::ReadFile("moved"), "the image");
        if (std::string(c.what).find("notes") != std::string::npos) {
            EXPECT_EQ(layer::ReadFile("image"), "notes");
        }
        if (std::string(c.what).find("folder") != std::string::npos) {
            EXPECT_TRUE(fs::is_directory("image"));
        }
    }
    // Names it did not write go as the C library takes them.
    layer::WriteFile("other", "x");
    fs::create_directory("empty");
    EXPECT_EQ(std::remove("other"), 0);
    EXPECT_EQ(std::remove("empty"), 0);
    EXPECT_FALSE(fs::exists("other") || fs::exists("empty"));
}

// Writes image under mask and starts it, as a user without the powers of
// root (who reads any file); gives 0 or where it failed.
int WriteAndRunAsAUser(const std::string& image, mode_t mask)
{
    pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0) {
            fs::create_directory("user");
            gid_t none[] = {static_cast<gid_t>(layer::OTHER_USER)};
            if (chown("user", layer::OTHER_USER, layer::OTHER_USER) != 0 || chdir("user") != 0 ||
                setgroups(1, none) != 0 || setresgid(layer::OTHER_USER, layer::OTHER_USER, layer::OTHER_USER) != 0 ||
                setresuid(layer::OTHER_USER, layer::OTHER_USER, layer::OTHER_USER) != 0)
                _exit(10);
        }
        umask(mask);
        if (!WriteThrough("image", image))
            _exit(11);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessA("image", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process))
            _exit(12);
        WaitForSingleObject(process.hProcess, INFINITE);
        struct stat status;
        if (stat("image", &status) != 0 || (status.st_mode & 0700) != 0700 || (status.st_mode & 022) != 0)
            _exit(13);
        _exit(std::remove("image") == 0 ? 0 : 14);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileOwnershipTest, TheOwnerCanRunItWhateverTheUmask)
{
    std::string image = layer::ReadFile(LAYER_HELPER);
    for (mode_t mask : {0477, 0777}) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(WriteAndRunAsAUser(image, mask), 0)
            << "10: could not become a user; 11: not written; 12: not started; 13: mode; 14: not removed";
        std::error_code ignored;
        fs::remove_all("user", ignored);
    }
}

} // namespace

// CreateProcessA and the waits on real processes of the helper program.
#include "tests/layer/layer_support.h"

#include "platform/win32.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Starts copies of the helper program through CreateProcessA and checks what the child receives,
// what waits and exit codes report, and which error a refused start leaves. Each test places its
// image in the temporary folder, which is also the current one, so images are started by bare
// name. Running children are watched through their handles and /proc, and one test also reads the
// "report" file found in that folder. Variables meant for a child must be set before the start.
// Tests of refused starts end by asking the kernel whether any child remains.
class ProcessTest : public layer::InTemporaryFolder {
protected:
    // The helper as the launcher leaves its image: a file of ours, without
    // the execute bit.
    static void PlaceImage(const char* name, mode_t mode = 0644)
    {
        // Without an overwrite option this throws if the name is taken, so tests that reuse a name
        // remove the old image first.
        fs::copy_file(LAYER_HELPER, name);
        // The copy takes over the helper's own permissions; chmod then sets exactly the given
        // mode, whatever the umask.
        ASSERT_EQ(chmod(name, mode), 0);
    }

    static BOOL Start(LPCSTR name, PROCESS_INFORMATION* process)
    {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        *process = PROCESS_INFORMATION();
        // With no command line, environment or folder given, the child has to get its only
        // argument from the image name and the rest from this process.
        return CreateProcessA(name, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              process);
    }

    static std::map<std::string, std::string> Report()
    {
        std::map<std::string, std::string> fields;
        std::istringstream lines(layer::ReadFile("report"));
        std::string line;
        while (std::getline(lines, line)) {
            // Split at the first equals sign only, so "mark=two words=and more" keeps "two
            // words=and more" as its value.
            auto equals = line.find('=');
            if (equals != std::string::npos)
                fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return fields;
    }
};

TEST_F(ProcessTest, StartsTheImageAloneWithOurEnvironmentAndFolderAndNoDescriptors)
{
    PlaceImage("zqhelper.tmp");
    setenv("LAYER_MARK", "two words=and more", 1);
    setenv("LAYER_WAIT_FOR", "release", 1); // it runs until the test has looked
    setenv("LAYER_EXIT_CODE", "42", 1);
    // A descriptor that a careless start would hand on.
    int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 0);
    // dup2 leaves close-on-exec off on the copy, so 77 would survive an exec unless the start
    // closes it.
    ASSERT_EQ(dup2(open, 77), 77);

    PROCESS_INFORMATION process;
    ASSERT_TRUE(Start("zqhelper.tmp", &process)) << GetLastError();
    close(open);
    close(77);
    unsetenv("LAYER_MARK");
    unsetenv("LAYER_WAIT_FOR");
    unsetenv("LAYER_EXIT_CODE");
    std::string proc = "/proc/" + std::to_string(process.dwProcessId);
    EXPECT_EQ(process.dwThreadId, process.dwProcessId) << "the primary thread's id is the pid";

    // While it runs: a timed wait times out, and it is our child.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the timed wait waited for the end";
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
    // The kernel ends each argument with a null: 12 characters and that null make 13, which proves
    // there is no second argument.
    EXPECT_EQ(layer::ReadFile(proc + "/cmdline"), std::string("zqhelper.tmp", 13));
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), Folder());
    // The newlines on both sides keep a pid such as 12 from matching 123.
    EXPECT_NE(layer::ReadFile(proc + "/status").find("\nPPid:\t" + std::to_string(getpid()) + "\n"),
              std::string::npos);

    // This is the file named in LAYER_WAIT_FOR; it must exist before the endless wait below, or
    // the helper would not end.
    layer::WriteFile("release", "");
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    // The status is kept: a second wait and read give the same.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_TRUE(CloseHandle(process.hProcess));
    EXPECT_TRUE(CloseHandle(process.hThread));

    auto report = Report();
    EXPECT_EQ(report["cmdline"], "zqhelper.tmp|");
    EXPECT_EQ(report["cwd"], Folder().string());
    EXPECT_EQ(report["mark"], "two words=and more");
    EXPECT_EQ(report["fds"], "") << "descriptors reached the child";
}

TEST_F(ProcessTest, RefusesImagesThatAreMissingForeignWritableOrNoProgram)
{
    struct Case {
        const char* what;
        // PlaceImage is static, so the lambdas capture nothing and convert to plain function
        // pointers.
        void (*arrange)();
        DWORD error;
    } cases[] = {
        {"missing", [] {}, ERROR_FILE_NOT_FOUND},
        {"writable by the group", [] { PlaceImage("image", 0775); }, ERROR_ACCESS_DENIED},
        {"writable by others", [] { PlaceImage("image", 0757); }, ERROR_ACCESS_DENIED},
        {"owned by another user",
         [] {
             PlaceImage("image", 0755);
             ASSERT_EQ(chown("image", layer::OTHER_USER, layer::OTHER_USER), 0);
         },
         ERROR_ACCESS_DENIED},
        {"a folder", [] { fs::create_directory("image"); }, ERROR_ACCESS_DENIED},
        {"not a program", [] { layer::WriteFile("image", "garbage, no program at all\n"); },
         ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all("image", ignored);
        c.arrange();
        PROCESS_INFORMATION process;
        // Cleared so that the error of the case before cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(Start("image", &process));
        EXPECT_EQ(GetLastError(), c.error);
        // No child is left behind, not even a zombie.
        errno = 0;
        // With -1, a running child would give 0 and a zombie its pid; only having no children at
        // all gives -1 with ECHILD.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(ProcessTest, StartsOnceAnotherProcessLetsGoOfTheImageForWriting)
{
    // Another process holds the image open for writing (a second launcher's
    // create, before it finds the file taken) for a while: the start waits
    // out a short hold and fails on one well past its second of patience,
    // leaving nothing behind.
    for (int holdMs : {100, 3000}) {
        SCOPED_TRACE(holdMs);
        std::error_code ignored;
        fs::remove("image", ignored);
        PlaceImage("image", 0755);
        int opened[2];
        ASSERT_EQ(pipe(opened), 0);
        pid_t holder = fork();
        if (holder == 0) {
            // Linux refuses to execute a file that is open for writing, which is the state the
            // start must meet.
            int descriptor = open("image", O_WRONLY);
            (void)!write(opened[1], "o", 1);
            usleep(holdMs * 1000);
            close(descriptor);
            _exit(0);
        }
        // With our write end closed, the read below returns 0 instead of blocking if the holder
        // dies before its mark.
        close(opened[1]);
        char mark;
        // The mark comes after the holder's open, so the start cannot run ahead of the hold.
        ASSERT_EQ(read(opened[0], &mark, 1), 1);
        close(opened[0]);
        PROCESS_INFORMATION process;
        SetLastError(0);
        BOOL started = Start("image", &process);
        // The holder is our child too: unless it is reaped here, the check for leftover children
        // would find it.
        ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
        if (holdMs < 1000) {
            ASSERT_TRUE(started) << GetLastError();
            EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
            EXPECT_TRUE(CloseHandle(process.hProcess));
            EXPECT_TRUE(CloseHandle(process.hThread));
        } else {
            EXPECT_FALSE(started);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace

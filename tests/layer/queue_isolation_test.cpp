// Queues kept apart: a receiver that stops reading, a sender that runs out
// of descriptors for a moment, and folders of queues that are not the user's.
#include "platform/internal.h"
#include "tests/layer/layer_support.h"

#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

// In a child in a network of its own whose datagram queues hold queueLimit:
// a thread whose queue is never read is posted to until it refuses, then
// this thread posts to itself and takes each message. Exit 0 when every
// such post was taken, 77 when no network of its own can be made.
int StalledReceiverChild(int queueLimit)
{
    if (unshare(CLONE_NEWNET) != 0)
        return 77;
    std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << queueLimit;
    int wake[2];
    if (pipe(wake) != 0)
        return 3;
    DWORD stalledThread = 0;
    int made[2];
    if (pipe(made) != 0)
        return 3;
    std::thread stalled([&] {
        platform::ThreadQueueDescriptor();
        stalledThread = GetCurrentThreadId();
        char c = 0;
        (void)!write(made[1], &c, 1);
        (void)!read(wake[0], &c, 1); // stalls until the end, never reading its queue
    });
    char c;
    (void)!read(made[0], &c, 1);
    if (platform::ThreadQueueDescriptor() < 0)
        return 3;
    int result = 0;
    unsigned taken = 0;
    for (int round = 0; round < 3 && result == 0; round++) {
        unsigned posted = 0;
        while (posted < 100000 && PostThreadMessageA(stalledThread, WM_USER, posted, 0))
            posted++;
        if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA)
            result = 4;
        for (int i = 0; i < 600 && result == 0; i++) {
            MSG message;
            if (!PostThreadMessageA(GetCurrentThreadId(), WM_USER, i, 0))
                result = 5;
            else if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) || message.wParam != WPARAM(i))
                result = 6;
            else
                taken++;
        }
        if (round == 0)
            std::printf("limit %d: stalled queue took %u, then %u posts to another\n", queueLimit,
                        posted, taken);
    }
    (void)!write(wake[1], &c, 1);
    stalled.join();
    return result;
}

TEST(QueueIsolation, AReceiverThatStopsReadingLeavesPostsToOthersAlone)
{
    for (int limit : {10, 512}) {
        SCOPED_TRACE(limit);
        pid_t child = fork();
        if (child == 0) {
            std::fflush(stdout);
            int status = StalledReceiverChild(limit);
            std::fflush(stdout);
            _exit(status);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no network namespace of its own can be made here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the stalled queue failed otherwise than full; "
                                             "5: a post to the other was refused; 6: lost";
    }
}

TEST(QueueIsolation, ASenderThatRanOutOfDescriptorsPostsOnceOneIsFree)
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    std::string output;
    ASSERT_EQ(layer::RunHelper({"post-out-of-descriptors", std::to_string(GetCurrentThreadId())},
                               &output),
              0);
    unsigned firstError = 0, secondError = 0;
    std::istringstream(output) >> firstError >> secondError;
    EXPECT_EQ(firstError, static_cast<unsigned>(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(secondError, 0u);
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.wParam, 2u);
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
}

// A thread that is not this test's, so that its queue is made afresh.
int QueueOfANewThread()
{
    int result = 0;
    std::thread([&] {
        result = platform::ThreadQueueDescriptor() >= 0 ? 0 : errno;
    }).join();
    return result;
}

class QueueFolderTest : public layer::InTemporaryFolder {
protected:
    void SetUp() override
    {
        InTemporaryFolder::SetUp();
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", Folder().c_str(), 1);
        folder_ = Folder() / ("padorello-queues-" + std::to_string(geteuid()));
    }
    void TearDown() override
    {
        unsetenv("TMPDIR");
        for (auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
        InTemporaryFolder::TearDown();
    }
    std::filesystem::path folder_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(QueueFolderTest, IsMadeForTheUserAloneWhateverTheUmaskAndGoesWithItsLastQueue)
{
    mode_t previous = umask(0777);
    struct stat status = {};
    int made = -1, looked = -1;
    std::thread([&] {
        made = platform::ThreadQueueDescriptor() >= 0 ? 0 : errno;
        looked = lstat(folder_.c_str(), &status);
    }).join();
    umask(previous);
    EXPECT_EQ(made, 0);
    ASSERT_EQ(looked, 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The queue's name goes with its thread, and the folder with its last name.
    EXPECT_FALSE(std::filesystem::exists(folder_));
    // A folder that holds something else stays.
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    layer::WriteFile(folder_ / "notes", "mine");
    EXPECT_EQ(QueueOfANewThread(), 0);
    EXPECT_EQ(layer::ReadFile(folder_ / "notes"), "mine");
}

TEST_F(QueueFolderTest, OneThatOthersMayEnterOrThatIsNotOursIsRefused)
{
    struct Case {
        const char* what;
        void (*arrange)(const std::filesystem::path&);
    } cases[] = {
        {"open to others", [](const std::filesystem::path& f) { mkdir(f.c_str(), 0755); }},
        {"another user's",
         [](const std::filesystem::path& f) {
             mkdir(f.c_str(), 0700);
             (void)!chown(f.c_str(), layer::OTHER_USER, layer::OTHER_USER);
         }},
        {"a link to a folder of ours",
         [](const std::filesystem::path& f) {
             mkdir("private", 0700);
             symlink("private", f.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && geteuid() != 0)
            continue;
        std::filesystem::remove_all(folder_);
        c.arrange(folder_);
        EXPECT_EQ(QueueOfANewThread(), EACCES);
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

} // namespace

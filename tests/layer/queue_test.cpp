// Thread message queues between real processes: this test's thread is the
// receiver, helper processes post to it.
#include "platform/internal.h"
#include "tests/layer/layer_support.h"

#include <chrono>
#include <cstring>
#include <grp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using layer::RunHelper;

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creates this thread's queue, and starts from an empty one.
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        self_ = std::to_string(GetCurrentThreadId());
    }

    static std::vector<MSG> TakeAll()
    {
        std::vector<MSG> taken;
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            taken.push_back(message);
        return taken;
    }

    std::string self_;
};

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

void ExpectMessages(const std::vector<MSG>& taken, const std::vector<Posted>& expected)
{
    ASSERT_EQ(taken.size(), expected.size());
    for (std::size_t i = 0; i < taken.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[i].message, expected[i].message);
        EXPECT_EQ(taken[i].wParam, expected[i].wParam);
        EXPECT_EQ(taken[i].lParam, expected[i].lParam);
    }
}

TEST_F(QueueTest, MessagesArriveInTheOrderPostedWithAllTheirFields)
{
    ASSERT_EQ(RunHelper({"post", self_, "0x400", "0", "0", "0x400", "255", "1", "0x113", "0xFFFFFFFF",
                         "-1", "0x12", "7", "0"}),
              0);
    ASSERT_EQ(RunHelper({"post", self_, "0x400", "44", "0", "0xC123", "104", "0x7FFFFFFF"}), 0);
    ExpectMessages(TakeAll(), {{WM_USER, 0, 0},
                               {WM_USER, 255, 1},
                               {WM_TIMER, 0xFFFFFFFF, -1},
                               {WM_QUIT, 7, 0},
                               {WM_USER, 44, 0},
                               {0xC123, 104, 0x7FFFFFFF}});
}

TEST_F(QueueTest, AnEmptyQueueIsReportedAtOnce)
{
    MSG message;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; i++)
        EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(QueueTest, APostToAThreadWithoutQueueFailsWith1444)
{
    // An id above any that Linux hands out, and that of a process that has ended.
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    for (DWORD thread : {DWORD{0x7FFFFFF0}, static_cast<DWORD>(ended)}) {
        SCOPED_TRACE(thread);
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageA(thread, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    }
}

TEST_F(QueueTest, AFullQueueRefusesAPostAtOnceAndKeepsWhatItHolds)
{
    std::string output;
    ASSERT_EQ(RunHelper({"fill", self_}, &output), 0);
    unsigned posted = 0, error = 0;
    long long microseconds = -1;
    std::istringstream(output) >> posted >> error >> microseconds;
    EXPECT_GT(posted, 0u);
    EXPECT_EQ(error, static_cast<unsigned>(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_GE(microseconds, 0);
    EXPECT_LT(microseconds, 1000000) << "the sender waited for the full queue";

    std::vector<Posted> expected;
    for (unsigned i = 0; i < posted; i++)
        expected.push_back({WM_USER, i, 0});
    ExpectMessages(TakeAll(), expected);

    // Once emptied, it takes posts again.
    ASSERT_EQ(RunHelper({"post", self_, "0x400", "9", "0"}), 0);
    ExpectMessages(TakeAll(), {{WM_USER, 9, 0}});
}

TEST_F(QueueTest, AKeptQuitComesBeforeWhatIsQueued)
{
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 5, 0));
    platform::KeepQuitMessage(9);
    ExpectMessages(TakeAll(), {{WM_QUIT, 9, 0}, {WM_USER, 5, 0}});
}

enum class Sender { Layer, Forged };

// Posts to this user's queue of thread from a forked child that first takes
// on the given user ids: with the layer's own post, which names the queue
// after the effective user, or with a datagram forged in the layer's shape.
// Gives what the child could do: 0 posted, 1 the layer refused, 2 the kernel
// refused the forged datagram.
int PostAs(Sender how, uid_t realUser, uid_t effectiveUser, DWORD thread, WPARAM wParam)
{
    sockaddr_un address;
    socklen_t length;
    EXPECT_EQ(platform::QueueAddress(thread, false, &address, &length), 0);
    pid_t child = fork();
    if (child == 0) {
        if (realUser != getuid() || effectiveUser != geteuid()) {
            gid_t none[] = {static_cast<gid_t>(realUser)};
            if (setgroups(1, none) != 0 || setresgid(realUser, realUser, realUser) != 0 ||
                setresuid(realUser, effectiveUser, effectiveUser) != 0)
                _exit(3);
        }
        if (how == Sender::Layer)
            _exit(PostThreadMessageA(thread, WM_USER, wParam, 0) ? 0 : 1);
        struct {
            std::uint32_t magic, message;
            std::uint64_t wParam;
            std::int64_t lParam;
        } record = {0x50414451, WM_USER, wParam, 0};
        int sender = socket(AF_UNIX, SOCK_DGRAM, 0);
        ssize_t sent = sendto(sender, &record, sizeof record, 0,
                              reinterpret_cast<sockaddr*>(&address), length);
        _exit(sent == static_cast<ssize_t>(sizeof record) ? 0 : 2);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(QueueTest, APostFromAnotherUserIsNeverTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to pose as another user";
    DWORD self = GetCurrentThreadId();
    uid_t owner = geteuid();

    // The forged record from our own user is taken: the forgery is faithful.
    EXPECT_EQ(PostAs(Sender::Forged, owner, owner, self, 1), 0);
    // A sender whose real user differs reaches the queue but is dropped;
    // another user entirely cannot even reach it.
    EXPECT_EQ(PostAs(Sender::Layer, layer::OTHER_USER, owner, self, 2), 0);
    EXPECT_EQ(PostAs(Sender::Forged, layer::OTHER_USER, layer::OTHER_USER, self, 3), 2);
    EXPECT_NE(PostAs(Sender::Layer, layer::OTHER_USER, layer::OTHER_USER, self, 3), 0);
    // Our own posts still come through after them.
    EXPECT_EQ(PostAs(Sender::Layer, owner, owner, self, 4), 0);
    ASSERT_EQ(RunHelper({"post", self_, "0x400", "5", "0"}), 0);

    ExpectMessages(TakeAll(), {{WM_USER, 1, 0}, {WM_USER, 4, 0}, {WM_USER, 5, 0}});
}

} // namespace

// Thread message queues: PostThreadMessageA and PeekMessageA.
//
// A thread's queue is a Unix datagram socket named after the thread id and
// the pid namespace it counts in, so a post needs nothing but the id that
// CreateProcessA reported, and two sandboxes that share a network never mix
// their queues. The sockets live in a folder of the user's own that only the
// user can enter: no other user can bind a queue's name, reach it or fill it.
// Datagrams keep their order per sender and a full queue refuses a post at
// once instead of blocking the sender. Each target has a sender socket of
// its own: datagrams waiting at a receiver count against the sender's
// buffer, so a receiver that stops reading must not use up what the others
// need. The kernel tells the receiver who sent each datagram; only posts from
// our own user are taken.
#include "platform/internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One posted message as it travels.
struct QueuedMessage {
    std::uint32_t magic;
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;
};
constexpr std::uint32_t QueueMagic = 0x50414451; // "QDAP"

// 0 when path is a folder of this user's that no one else may enter or
// change; else why not.
int PrivateFolder(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        return EACCES;
    return 0;
}

// The folder of this user's queues: in $XDG_RUNTIME_DIR when that is the
// user's own private folder, else in ${TMPDIR:-/tmp} with the user id in its
// name. The folder is made when asked to; one that another user made, or that
// others may enter, is refused.
int QueueFolder(bool make, std::string* folder)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && PrivateFolder(runtime) == 0) {
        *folder = std::string(runtime) + "/padorello-queues";
    } else {
        const char* temporary = std::getenv("TMPDIR");
        *folder = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                  "/padorello-queues-" + std::to_string(geteuid());
    }
    // Made with no access for others whatever the umask; one made just now is
    // ours alone, so widening it to the owner's full access is safe.
    if (make && mkdir(folder->c_str(), 0700) == 0 && chmod(folder->c_str(), 0700) != 0)
        return errno;
    return PrivateFolder(*folder);
}

} // namespace

namespace platform {

int QueueAddress(DWORD threadId, bool makeFolder, sockaddr_un* address, socklen_t* length)
{
    std::string folder;
    if (int error = QueueFolder(makeFolder, &folder))
        return error;
    struct stat pidNamespace;
    if (stat("/proc/self/ns/pid", &pidNamespace) != 0)
        return errno;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    int written = std::snprintf(address->sun_path, sizeof address->sun_path, "%s/%llu.%u",
                                folder.c_str(),
                                static_cast<unsigned long long>(pidNamespace.st_ino),
                                static_cast<unsigned>(threadId));
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof address->sun_path)
        return ENAMETOOLONG;
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + written + 1);
    return 0;
}

} // namespace platform

namespace {

// This thread's queue; its name is removed when the thread ends, so that
// ended programs leave nothing in the folder. A forked child inherits the
// parent's queue but not its thread id: it makes its own.
struct ThreadQueue {
    int descriptor = -1;
    pid_t owner = 0;
    std::string path;
    void Release()
    {
        if (descriptor >= 0 && owner == gettid())
            unlink(path.c_str());
        if (descriptor >= 0)
            close(descriptor);
        descriptor = -1;
    }
    ~ThreadQueue() { Release(); }
};
thread_local ThreadQueue Queue;
thread_local bool QuitKept = false;
thread_local WPARAM KeptQuitCode = 0;

// The sender socket of each thread posted to, made at its first post; a
// socket that could not be made is tried again at the next post.
std::mutex SendersLock;
std::map<DWORD, int> Senders;
constexpr std::size_t SenderLimit = 64; // beyond it one target's is let go

} // namespace

namespace platform {

int ThreadQueueDescriptor()
{
    if (Queue.descriptor >= 0 && Queue.owner == gettid())
        return Queue.descriptor;
    Queue.Release();
    sockaddr_un address;
    socklen_t length;
    if (int error = QueueAddress(GetCurrentThreadId(), true, &address, &length)) {
        errno = error;
        return -1;
    }
    int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return -1;
    int on = 1;
    auto bindName = [&] {
        return bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0;
    };
    // A name already there was left by an ended thread of ours with this id:
    // no one else can put one in the folder.
    bool bound = setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                 (bindName() || (errno == EADDRINUSE && unlink(address.sun_path) == 0 && bindName()));
    if (!bound) {
        int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    Queue.descriptor = descriptor;
    Queue.owner = gettid();
    Queue.path = address.sun_path;
    return descriptor;
}

bool TakeThreadMessage(MSG* message)
{
    if (QuitKept) {
        QuitKept = false;
        *message = MSG{nullptr, WM_QUIT, KeptQuitCode, 0, platform::TickCount(), {0, 0}};
        return true;
    }
    int descriptor = ThreadQueueDescriptor();
    if (descriptor < 0)
        return false;
    for (;;) {
        QueuedMessage record;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec data = {&record, sizeof record};
        msghdr header = {};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t got = recvmsg(descriptor, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false; // empty, or the queue is gone: nothing to take
        }
        const cmsghdr* credentials = CMSG_FIRSTHDR(&header);
        bool fromOurUser = credentials != nullptr && credentials->cmsg_level == SOL_SOCKET &&
                           credentials->cmsg_type == SCM_CREDENTIALS &&
                           reinterpret_cast<const ucred*>(CMSG_DATA(credentials))->uid == geteuid();
        bool wellFormed = got == sizeof record && !(header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                          record.magic == QueueMagic;
        if (!fromOurUser || !wellFormed)
            continue; // dropped without a trace, as if never posted
        *message = MSG{nullptr, record.message, static_cast<WPARAM>(record.wParam),
                       static_cast<LPARAM>(record.lParam), platform::TickCount(), {0, 0}};
        return true;
    }
}

void KeepQuitMessage(WPARAM exitCode)
{
    QuitKept = true;
    KeptQuitCode = exitCode;
}

} // namespace platform

extern "C" BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam,
                                          LPARAM lParam)
{
    sockaddr_un address;
    socklen_t length;
    if (int error = platform::QueueAddress(threadId, false, &address, &length)) {
        // No folder of queues: no thread has a queue there yet.
        if (error == ENOENT)
            SetLastError(ERROR_INVALID_THREAD_ID);
        else
            platform::SetLastErrorFromErrno(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> held(SendersLock);
    auto sender = Senders.find(threadId);
    if (sender == Senders.end()) {
        int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0) {
            platform::SetLastErrorFromErrno(errno);
            return FALSE;
        }
        if (Senders.size() >= SenderLimit) {
            close(Senders.begin()->second);
            Senders.erase(Senders.begin());
        }
        sender = Senders.emplace(threadId, descriptor).first;
    }
    QueuedMessage record = {QueueMagic, message, wParam, static_cast<std::int64_t>(lParam)};
    for (;;) {
        ssize_t sent = sendto(sender->second, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr*>(&address), length);
        if (sent == static_cast<ssize_t>(sizeof record))
            return TRUE;
        if (sent < 0 && errno == EINTR)
            continue;
        int error = sent < 0 ? errno : EIO;
        if (error == ECONNREFUSED || error == ENOENT) {
            // No thread of that id has a queue: nothing is kept for it.
            close(sender->second);
            Senders.erase(sender);
            SetLastError(ERROR_INVALID_THREAD_ID);
        } else if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA); // that queue is full
        } else {
            platform::SetLastErrorFromErrno(error);
        }
        return FALSE;
    }
}

extern "C" BOOL WINAPI PeekMessageA(LPMSG message, HWND, UINT, UINT, UINT removeFlags)
{
    // Only the whole-queue, removing form is used by the programs.
    if (!(removeFlags & PM_REMOVE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A program that runs no window ends as if told to quit when an end is
    // asked for from outside (a signal); once is enough.
    static std::atomic<bool> endTaken{false};
    if (platform::TakeEndRequest() && !endTaken.exchange(true)) {
        *message = MSG{nullptr, WM_QUIT, 0, 0, platform::TickCount(), {0, 0}};
        return TRUE;
    }
    return platform::TakeThreadMessage(message) ? TRUE : FALSE;
}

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
// our own user are taken. A receiver whose name was taken away makes it
// again at its next look.
#include "platform/internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// One posted message as it travels.
struct QueuedMessage {
    std::uint32_t magic;
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;
};
constexpr std::uint32_t QueueMagic = 0x50414451; // "QDAP"

// 0 when status is that of a folder of this user's that no one else may
// enter or change; else why not.
int PrivateStatus(const struct stat& status)
{
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        return EACCES;
    return 0;
}

int PrivateFolder(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return errno;
    return PrivateStatus(status);
}

// The folders that may hold this user's queues, in the order a queue is made
// in them: in $XDG_RUNTIME_DIR when that is the user's own private folder,
// then in ${TMPDIR:-/tmp} with the user id in its name, for a runtime folder
// that cannot hold them (read-only, full). A sender looks in each.
std::vector<std::string> QueueFolders()
{
    std::vector<std::string> folders;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && PrivateFolder(runtime) == 0)
        folders.push_back(std::string(runtime) + "/padorello-queues");
    const char* temporary = std::getenv("TMPDIR");
    folders.push_back(std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                      "/padorello-queues-" + std::to_string(geteuid()));
    return folders;
}

// 0 when folder is a private folder of this user's, made first when asked
// to; one that another user made, or that others may enter, is refused.
int CheckFolder(const std::string& folder, bool make)
{
    // Made with no access for others whatever the umask; one made just now is
    // ours alone, so widening it to the owner's full access is safe.
    if (make) {
        if (mkdir(folder.c_str(), 0700) == 0) {
            if (chmod(folder.c_str(), 0700) != 0)
                return errno;
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    return PrivateFolder(folder);
}

// The name of a thread's queue inside the folder: the pid namespace and the
// thread id it counts in.
int QueueName(DWORD threadId, std::string* name)
{
    struct stat pidNamespace;
    if (stat("/proc/self/ns/pid", &pidNamespace) != 0)
        return errno;
    *name = std::to_string(static_cast<unsigned long long>(pidNamespace.st_ino)) + "." +
            std::to_string(static_cast<unsigned>(threadId));
    return 0;
}

// A socket address of name in folder. A path too long for a socket address
// is reached through a descriptor of the folder, which the address holds
// until it goes.
struct SocketAddress {
    sockaddr_un address = {};
    socklen_t length = 0;
    int folder = -1;
    SocketAddress() = default;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    ~SocketAddress()
    {
        if (folder >= 0)
            close(folder);
    }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&address); }

    int Set(const std::string& folderPath, const std::string& name)
    {
        std::string path = folderPath + "/" + name;
        if (path.size() >= sizeof address.sun_path) {
            folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder < 0)
                return errno;
            struct stat status;
            if (fstat(folder, &status) != 0)
                return errno;
            if (int error = PrivateStatus(status))
                return error;
            path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
            if (path.size() >= sizeof address.sun_path)
                return ENAMETOOLONG;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        return 0;
    }
};

} // namespace

namespace platform {

int QueueAddress(DWORD threadId, bool makeFolder, sockaddr_un* address, socklen_t* length)
{
    std::string folder = QueueFolders().front(), name;
    if (int error = CheckFolder(folder, makeFolder))
        return error;
    if (int error = QueueName(threadId, &name))
        return error;
    std::string path = folder + "/" + name;
    if (path.size() >= sizeof address->sun_path)
        return ENAMETOOLONG;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return 0;
}

} // namespace platform

namespace {

// A queue's socket, bound to its name in the folder it was made in.
struct BoundQueue {
    int descriptor = -1;
    std::string folder;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Makes this thread's queue in the first folder that can hold it; -1 with
// errno set, the first folder's reason, when none can.
BoundQueue MakeQueue()
{
    std::string name;
    if (int error = QueueName(GetCurrentThreadId(), &name)) {
        errno = error;
        return {};
    }
    int firstError = 0;
    for (const std::string& folder : QueueFolders()) {
        int error = 0;
        // The folder goes with its last queue: one that another process of
        // ours takes away between its making and the bind is made again.
        for (int attempt = 0; attempt < 10; attempt++) {
            error = CheckFolder(folder, true);
            SocketAddress address;
            if (error == 0)
                error = address.Set(folder, name);
            if (error != 0)
                break;
            int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (descriptor < 0)
                return {};
            int on = 1;
            auto bindName = [&] { return bind(descriptor, address.get(), address.length) == 0; };
            // A name already there was left by an ended thread of ours with
            // this id: no one else can put one in the folder.
            std::string path = folder + "/" + name;
            bool bound = setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                         (bindName() || (errno == EADDRINUSE && unlink(path.c_str()) == 0 && bindName()));
            struct stat named;
            if (bound && lstat(path.c_str(), &named) == 0)
                return {descriptor, folder, path, named.st_dev, named.st_ino};
            error = errno;
            close(descriptor);
            if (error != ENOENT)
                break;
        }
        if (firstError == 0)
            firstError = error;
    }
    errno = firstError;
    return {};
}

// Takes one datagram from descriptor; false when there is none.
bool ReceiveOne(int descriptor, MSG* message)
{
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

// This thread's queue; its name is removed when the thread ends, and the
// folder with the last name in it, so that ended programs leave nothing
// behind. A forked child inherits the parent's queue but not its thread
// id: it makes its own.
struct ThreadQueue {
    BoundQueue bound;
    pid_t owner = 0;
    // What the socket held when its name was taken away and made again.
    std::deque<MSG> rescued;
    // When the name was last looked at, in ms: a loop that peeks every few
    // ms looks at it only every NAME_LOOK_MS, since a look is a walk of the
    // folder's path and an idle player would pay it a hundred times a second.
    std::int64_t lookedMs = 0;
    static constexpr std::int64_t NAME_LOOK_MS = 250;

    // Whether it is time to look at the name again.
    bool NameLookDue()
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        std::int64_t nowMs = std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
        if (nowMs - lookedMs < NAME_LOOK_MS)
            return false;
        lookedMs = nowMs;
        return true;
    }

    // Whether the name in the folder still stands for this socket: a tmp
    // cleaner or an `rm -r` may take the folder away under a running program.
    bool StillNamed() const
    {
        struct stat named;
        return lstat(bound.path.c_str(), &named) == 0 && named.st_dev == bound.device &&
               named.st_ino == bound.inode;
    }

    // Makes the name again, on the same descriptor number, so that a loop
    // that watches it goes on watching; nothing posted before is lost.
    void MakeNameAgain()
    {
        BoundQueue again = MakeQueue();
        if (again.descriptor < 0)
            return; // tried again at the next look
        MSG message;
        while (ReceiveOne(bound.descriptor, &message))
            rescued.push_back(message);
        if (dup3(again.descriptor, bound.descriptor, O_CLOEXEC) < 0) {
            close(again.descriptor);
            unlink(again.path.c_str());
            return;
        }
        close(again.descriptor);
        again.descriptor = bound.descriptor;
        bound = again;
    }

    void Release()
    {
        if (bound.descriptor >= 0 && owner == gettid() && unlink(bound.path.c_str()) == 0)
            rmdir(bound.folder.c_str()); // fails while other queues are in it
        if (bound.descriptor >= 0)
            close(bound.descriptor);
        bound = {};
        rescued.clear();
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
    if (Queue.bound.descriptor >= 0 && Queue.owner == gettid()) {
        if (Queue.NameLookDue() && !Queue.StillNamed())
            Queue.MakeNameAgain();
        return Queue.bound.descriptor;
    }
    Queue.Release();
    BoundQueue made = MakeQueue();
    if (made.descriptor < 0)
        return -1;
    Queue.bound = made;
    Queue.owner = gettid();
    return made.descriptor;
}

bool TakeThreadMessage(MSG* message)
{
    if (QuitKept) {
        QuitKept = false;
        *message = MSG{nullptr, WM_QUIT, KeptQuitCode, 0, platform::TickCount(), {0, 0}};
        return true;
    }
    int descriptor = ThreadQueueDescriptor();
    if (!Queue.rescued.empty()) {
        *message = Queue.rescued.front();
        Queue.rescued.pop_front();
        return true;
    }
    return descriptor >= 0 && ReceiveOne(descriptor, message);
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
    std::string name;
    if (int error = QueueName(threadId, &name)) {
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
    // The queue is in whichever folder its thread could make it in.
    int folderError = 0;
    for (const std::string& folder : QueueFolders()) {
        SocketAddress address;
        int error = CheckFolder(folder, false);
        if (error == 0)
            error = address.Set(folder, name);
        if (error != 0) {
            // No folder there: no thread has a queue in it.
            if (error != ENOENT && folderError == 0)
                folderError = error;
            continue;
        }
        ssize_t sent;
        do {
            sent = sendto(sender->second, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL,
                          address.get(), address.length);
        } while (sent < 0 && errno == EINTR);
        if (sent == static_cast<ssize_t>(sizeof record))
            return TRUE;
        error = sent < 0 ? errno : EIO;
        if (error == ECONNREFUSED || error == ENOENT)
            continue; // not in this folder
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)
            SetLastError(ERROR_NOT_ENOUGH_QUOTA); // that queue is full
        else
            platform::SetLastErrorFromErrno(error);
        return FALSE;
    }
    if (folderError != 0) {
        platform::SetLastErrorFromErrno(folderError);
        return FALSE;
    }
    // No thread of that id has a queue: nothing is kept for it.
    close(sender->second);
    Senders.erase(sender);
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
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

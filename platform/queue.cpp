// Thread message queues: PostThreadMessageA and PeekMessageA.
//
// A thread's queue is a Unix datagram socket in the abstract namespace whose
// name holds the user id and the thread id, so a post needs nothing but the
// id that CreateProcessA reported. Datagrams keep their order per sender and
// a full queue refuses a post at once instead of blocking the sender. The
// kernel tells the receiver who sent each datagram; only posts from our own
// user are taken, since any local user can reach an abstract socket.
#include "platform/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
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

socklen_t QueueAddress(DWORD threadId, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // Abstract name: a leading zero byte, then the text, not zero-terminated.
    int length = std::snprintf(address->sun_path + 1, sizeof address->sun_path - 1,
                               "padorello-queue/%u/%u", static_cast<unsigned>(geteuid()),
                               static_cast<unsigned>(threadId));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

thread_local int QueueDescriptor = -1;
thread_local bool QuitKept = false;
thread_local WPARAM KeptQuitCode = 0;

int SenderDescriptor()
{
    static int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return descriptor;
}

} // namespace

namespace platform {

int ThreadQueueDescriptor()
{
    if (QueueDescriptor >= 0)
        return QueueDescriptor;
    int descriptor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return -1;
    int on = 1;
    sockaddr_un address;
    socklen_t length = QueueAddress(GetCurrentThreadId(), &address);
    if (setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(descriptor);
        return -1;
    }
    QueueDescriptor = descriptor;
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
    int descriptor = SenderDescriptor();
    if (descriptor < 0) {
        platform::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    QueuedMessage record = {QueueMagic, message, wParam, static_cast<std::int64_t>(lParam)};
    sockaddr_un address;
    socklen_t length = QueueAddress(threadId, &address);
    for (;;) {
        ssize_t sent = sendto(descriptor, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr*>(&address), length);
        if (sent == static_cast<ssize_t>(sizeof record))
            return TRUE;
        if (sent < 0 && errno == EINTR)
            continue;
        int error = sent < 0 ? errno : EIO;
        if (error == ECONNREFUSED || error == ENOENT)
            SetLastError(ERROR_INVALID_THREAD_ID); // no thread of that id has a queue
        else if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)
            SetLastError(ERROR_NOT_ENOUGH_QUOTA); // that queue is full
        else
            platform::SetLastErrorFromErrno(error);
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
    return platform::TakeThreadMessage(message) ? TRUE : FALSE;
}

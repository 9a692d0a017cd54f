// CreateFileA and WriteFile, for the one file the launcher writes, and the
// runtime's remove, which takes away only such a file as this program wrote.
//
// The file may sit in a folder that others can write to, so a create never
// follows a symbolic link, never writes through a file that another user owns
// or that has other names, and leaves the file writable by its owner only.
// A file created with share mode 0 stays this program's alone, as on the
// platform: an open-file-description lock is held on it from the create
// until the file is removed or the program ends, and a create of a file
// locked so, by this program or another, fails with ERROR_SHARING_VIOLATION
// before it changes anything.
#include "platform/handles.h"
#include "platform/internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that this program created and holds: the name it was created
// under and a read-only descriptor of it that carries the lock.
struct HeldFile {
    std::string name;
    struct stat folder; // the current folder that the name was taken in
    int descriptor;
};
std::mutex HeldFilesLock;
std::vector<HeldFile> HeldFiles;

bool SetLock(int descriptor, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET; // the whole file
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the file under name carries a lock that a create would not get.
bool HeldElsewhere(const char* name)
{
    int descriptor = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return false; // nothing there, or nothing a create would take: it says why
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool held = fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(descriptor);
    return held;
}

enum class Opened { Done, Failed, NameChanged };

// Opens the file under name for writing, once: checks it, takes it for this
// program alone and empties it. NameChanged when the name no longer stood
// for the file opened by the time it was locked.
Opened OpenExclusive(const char* name, int* writeDescriptor, int* lockDescriptor, int* error)
{
    // A file that another program holds is not opened for writing at all:
    // while any process has it open so, it cannot be executed, and the
    // holder may be starting it.
    if (HeldElsewhere(name)) {
        *error = EBUSY;
        return Opened::Failed;
    }
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open;
    // read access lets the write lock turn into a shared one.
    int descriptor = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0) {
        *error = errno;
        return Opened::Failed;
    }
    int held = -1;
    struct stat status, named;
    *error = 0;
    Opened result = Opened::Failed;
    if (fstat(descriptor, &status) != 0)
        *error = errno;
    else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 1)
        *error = EACCES;
    else if (!SetLock(descriptor, F_WRLCK))
        *error = errno == EAGAIN || errno == EACCES ? EBUSY : errno; // another holds it
    // The owner can always read and write it back, whatever the umask.
    else if (fchmod(descriptor, (status.st_mode | S_IRUSR | S_IWUSR) & ~(S_IWGRP | S_IWOTH) & 07777) != 0)
        *error = errno;
    else if ((held = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)) < 0 ||
             fstat(held, &named) != 0 || !SameFile(status, named))
        result = Opened::NameChanged; // removed or replaced since it was opened
    // The write lock becomes a shared one on both descriptors, so that the
    // lock outlives the handle; a create elsewhere still cannot take it.
    else if (!SetLock(descriptor, F_RDLCK) || !SetLock(held, F_RDLCK) ||
             ftruncate(descriptor, 0) != 0 ||
             fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0)
        *error = errno;
    else
        result = Opened::Done;
    if (result != Opened::Done) {
        if (held >= 0)
            close(held);
        close(descriptor);
        return result;
    }
    *writeDescriptor = descriptor;
    *lockDescriptor = held;
    return Opened::Done;
}

} // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD,
                                     HANDLE)
{
    if (fileName == nullptr || desiredAccess != GENERIC_WRITE || shareMode != 0 ||
        creationDisposition != CREATE_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int descriptor = -1, held = -1, error = 0;
    Opened opened = Opened::NameChanged;
    for (int attempt = 0; attempt < 100 && opened == Opened::NameChanged; attempt++)
        opened = OpenExclusive(fileName, &descriptor, &held, &error);
    if (opened != Opened::Done) {
        platform::SetLastErrorFromErrno(opened == Opened::Failed ? error : EBUSY);
        return INVALID_HANDLE_VALUE;
    }
    struct stat folder = {};
    stat(".", &folder);
    {
        std::lock_guard<std::mutex> guard(HeldFilesLock);
        HeldFiles.push_back({fileName, folder, held});
    }
    SetLastError(ERROR_SUCCESS);
    return new platform::KernelObject{platform::KernelObject::File, descriptor, 0, false, 0};
}

extern "C" BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                 LPDWORD bytesWritten, LPOVERLAPPED)
{
    auto object = platform::ObjectOf(file, platform::KernelObject::File);
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t wrote = write(object->descriptor, bytes + done, bytesToWrite - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            platform::SetLastErrorFromErrno(wrote < 0 ? errno : ENOSPC); // no room left
            if (bytesWritten != nullptr)
                *bytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(wrote);
    }
    if (bytesWritten != nullptr)
        *bytesWritten = done;
    return TRUE;
}

// The runtime's remove, in place of the C library's. A name under which this
// program created a file is removed only while it still stands for that very
// file: whatever else has been put there since is left alone and the removal
// fails. Other names go as with the C library: a file, or an empty folder.
extern "C" int remove(const char* path) noexcept
{
    struct stat folder;
    bool inFolder = stat(".", &folder) == 0;
    std::unique_lock<std::mutex> guard(HeldFilesLock);
    for (auto held = HeldFiles.begin(); inFolder && held != HeldFiles.end(); ++held) {
        if (held->name != path || !SameFile(held->folder, folder))
            continue;
        struct stat ours, named;
        int error = 0;
        if (fstat(held->descriptor, &ours) != 0 || lstat(path, &named) != 0)
            error = errno;
        else if (!SameFile(ours, named))
            error = EEXIST; // another file, or a folder, stands under the name now
        else if (unlink(path) != 0)
            error = errno;
        close(held->descriptor); // the lock goes only once the name is gone
        HeldFiles.erase(held);
        errno = error;
        return error == 0 ? 0 : -1;
    }
    guard.unlock();
    if (unlink(path) == 0)
        return 0;
    return errno == EISDIR ? rmdir(path) : -1;
}

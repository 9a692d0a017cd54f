// postmsg THREAD-ID MESSAGE WPARAM [LPARAM]: posts one message to a thread's
// queue, for scripts and tests. Numbers are decimal or 0x-hex.
#include "platform/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Arguments are parsed and range-checked before the single post; exit status is 2 for bad usage, 1
// for a failed post and 0 once the message is queued, not handled.
static bool ParseNumber(const char* text, unsigned long long* value)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale value would look like a
    // failure.
    errno = 0;
    // strtoull would negate "-1" into a huge unsigned value and read an empty string as 0.
    if (text[0] == '-' || text[0] == '\0')
        return false;
    *value = std::strtoull(text, &end, 0);
    return errno == 0 && *end == '\0';
}

static const char* ErrorText(DWORD error)
{
    switch (error) {
    case ERROR_INVALID_THREAD_ID: return "Invalid thread identifier.";
    case ERROR_NOT_ENOUGH_QUOTA: return "Not enough quota is available to process this command.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    default: return "The operation failed.";
    }
}

int main(int argc, char** argv)
{
    unsigned long long thread, message, wParam, lParam = 0;
    // Checking argc first keeps argv reads in bounds; without the limit, 0x100000000 would be cast
    // to thread 0.
    if ((argc != 4 && argc != 5) || !ParseNumber(argv[1], &thread) || thread > 0xFFFFFFFFull ||
        !ParseNumber(argv[2], &message) || message > 0xFFFFFFFFull ||
        !ParseNumber(argv[3], &wParam) || (argc == 5 && !ParseNumber(argv[4], &lParam))) {
        std::fprintf(stderr, "usage: postmsg THREAD-ID MESSAGE WPARAM [LPARAM]\n");
        return 2;
    }
    if (!PostThreadMessageA(static_cast<DWORD>(thread), static_cast<UINT>(message),
                            static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))) {
        // Read before fprintf, which may overwrite the thread's last error.
        DWORD error = GetLastError();
        std::fprintf(stderr, "postmsg: error %u: %s\n", static_cast<unsigned>(error), ErrorText(error));
        return 1;
    }
    return 0;
}

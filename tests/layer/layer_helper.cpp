// A small program that the layer tests run in processes of their own.
//
//   layer_helper post THREAD-ID MESSAGE WPARAM LPARAM [MESSAGE WPARAM LPARAM ...]
//       posts the messages in order; exit 0, or the error number on stderr
//       and exit 1.
//   layer_helper fill THREAD-ID
//       posts WM_USER with wParam 0, 1, 2, ... until a post fails, then prints
//       "POSTED ERROR MICROSECONDS" and exits 0.
//   layer_helper post-out-of-descriptors THREAD-ID
//       uses up every descriptor, posts WM_USER 1 (which must fail), frees
//       one descriptor and posts WM_USER 2; prints both error numbers.
//   layer_helper (no arguments, as CreateProcessA starts it)
//       writes "report" in its current folder: its command line, current
//       folder, $LAYER_MARK and its open descriptors above 2; then sleeps
//       $LAYER_SLEEP_MS, waits until the file $LAYER_WAIT_FOR exists (a minute
//       at most), and exits with $LAYER_EXIT_CODE.
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

unsigned long long Number(const char* text) { return std::strtoull(text, nullptr, 0); }

int Post(int argc, char** argv)
{
    DWORD thread = static_cast<DWORD>(Number(argv[2]));
    for (int i = 3; i + 2 < argc; i += 3) {
        if (!PostThreadMessageA(thread, static_cast<UINT>(Number(argv[i])),
                                static_cast<WPARAM>(Number(argv[i + 1])),
                                static_cast<LPARAM>(std::strtoll(argv[i + 2], nullptr, 0)))) {
            std::fprintf(stderr, "layer_helper: post failed with %u\n",
                         static_cast<unsigned>(GetLastError()));
            return 1;
        }
    }
    return 0;
}

long long Microseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int Fill(char** argv)
{
    DWORD thread = static_cast<DWORD>(Number(argv[2]));
    long long start = Microseconds();
    unsigned posted = 0;
    while (posted < 1000000 && PostThreadMessageA(thread, WM_USER, posted, 0))
        posted++;
    DWORD error = GetLastError();
    std::printf("%u %u %lld\n", posted, static_cast<unsigned>(error), Microseconds() - start);
    return 0;
}

int PostOutOfDescriptors(char** argv)
{
    DWORD thread = static_cast<DWORD>(Number(argv[2]));
    int first = -1, last = -1;
    for (int descriptor; (descriptor = dup(0)) >= 0;) {
        first = first < 0 ? descriptor : first;
        last = descriptor;
    }
    BOOL posted = PostThreadMessageA(thread, WM_USER, 1, 0);
    DWORD firstError = GetLastError();
    close(last);
    BOOL second = PostThreadMessageA(thread, WM_USER, 2, 0);
    DWORD secondError = second ? 0 : GetLastError();
    for (int descriptor = first; descriptor >= 0 && descriptor < last; descriptor++)
        close(descriptor); // for whatever runs at exit
    std::printf("%u %u\n", posted ? 0u : static_cast<unsigned>(firstError),
                static_cast<unsigned>(secondError));
    return 0;
}

std::string ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int Report()
{
    // Everything is gathered before the report itself is opened.
    std::string commandLine = ReadAll("/proc/self/cmdline");
    for (char& c : commandLine)
        if (c == '\0')
            c = '|';
    char folder[4096] = "";
    if (getcwd(folder, sizeof folder) == nullptr)
        folder[0] = '\0';
    const char* mark = std::getenv("LAYER_MARK");
    std::string descriptors;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(listing)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(listing))
                descriptors += std::to_string(fd) + " ";
        }
        closedir(listing);
    }
    if (FILE* report = std::fopen("report", "w")) {
        std::fprintf(report, "cmdline=%s\ncwd=%s\nmark=%s\nfds=%s\n", commandLine.c_str(), folder,
                     mark != nullptr ? mark : "(none)", descriptors.c_str());
        std::fclose(report);
    }
    if (const char* sleep = std::getenv("LAYER_SLEEP_MS"))
        usleep(static_cast<useconds_t>(std::atoi(sleep)) * 1000);
    if (const char* release = std::getenv("LAYER_WAIT_FOR"))
        for (int wait = 0; wait < 6000 && access(release, F_OK) != 0; wait++)
            usleep(10000);
    const char* code = std::getenv("LAYER_EXIT_CODE");
    return code != nullptr ? std::atoi(code) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 6 && std::string(argv[1]) == "post")
        return Post(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "fill")
        return Fill(argv);
    if (argc == 3 && std::string(argv[1]) == "post-out-of-descriptors")
        return PostOutOfDescriptors(argv);
    if (argc == 1)
        return Report();
    std::fprintf(stderr, "layer_helper: bad arguments\n");
    return 2;
}

// The start-up code: what the platform does before a program's WinMain.
#include "platform/internal.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/prctl.h>

// The module's instance handle only has to be distinct from NULL; resources
// are always looked up in this executable.
static char ModuleMarker;

int main(int argc, char** argv)
{
    // A program started from a descriptor would show up under its number:
    // name it after its command line, as it was asked for.
    if (argc > 0) {
        const char* name = std::strrchr(argv[0], '/');
        prctl(PR_SET_NAME, name != nullptr ? name + 1 : argv[0], 0, 0, 0);
    }

    // The primary thread has its queue from the start, so that posts made
    // right after process creation are kept until the first PeekMessageA.
    // A program without one would hear nothing: it does not start.
    if (platform::ThreadQueueDescriptor() < 0) {
        std::string text = std::string("Cannot make the message queue of this program: ") +
                           std::strerror(errno) + ".";
        MessageBoxA(nullptr, text.c_str(), "Erreur", MB_OK);
        return 1;
    }

    platform::CatchEndRequests();
    platform::IgnoreBrokenPipes();

    // WinMain gets the command line behind the program name.
    std::string commandLine;
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return WinMain(reinterpret_cast<HINSTANCE>(&ModuleMarker), nullptr, commandLine.data(),
                   SW_SHOWNORMAL);
}

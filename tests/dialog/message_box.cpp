// message_box CAPTION TEXT: shows one MessageBoxA (texts in Windows-1252)
// and ends when it does.
#include "platform/win32.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return MessageBoxA(nullptr, argv[2], argv[1], MB_OK) == IDOK ? 0 : 1;
}

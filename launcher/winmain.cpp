/*
 * Hands the program's WinMain entry straight to LauncherMain and returns its result.
 */
#include "launcher/launcher.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine,
                   int showCommand)
{
    return LauncherMain(instance, previousInstance, commandLine, showCommand);
}

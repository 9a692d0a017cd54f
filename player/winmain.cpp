/*
 * Passes WinMain's arguments unchanged to PlayerMain, whose result becomes the process's exit
 * code.
 */
#include "player/player.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine,
                   int showCommand)
{
    return PlayerMain(instance, previousInstance, commandLine, showCommand);
}

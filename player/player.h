// zqpadorello, the channel player: one process per channel of the pad window.
#pragma once

#include "platform/win32.h"

#define IDLE_POLL_LIMIT 512 // empty polls in a row before the player ends
#define POLL_SLEEP_MS 10    // slept after each empty poll

#define START_FLAGS (SND_RESOURCE | SND_ASYNC)
#define LOOPED_START_FLAGS (SND_RESOURCE | SND_ASYNC | SND_LOOP)

// The WAVE resource that a masked pad code plays, or 0 for none.
WORD SoundTable(BYTE maskedCode);
void PlayPadCode(UINT code);
int PlayerMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine,
               int showCommand);

// padorello: writes out the channel player, runs it once per channel and
// shows the pad window.
#pragma once

#include "common/padcode.h"
#include "platform/win32.h"

#define PLAYER_IMAGE_ID 1000
#define PLAYER_TEMP_FILE "zqpadorello.tmp"

#define KEEPALIVE_TIMER_ID 1
#define KEEPALIVE_PERIOD_MS 100
#define WINDOW_TITLE " ZQPADORELLO - Version 2010.12.12"

// The most MIDI input devices the window listens to at once.
#define MIDI_INPUT_LIMIT 16

// The six channel players, indexed by channel: the process records that
// CreateProcessA fills in, and the start-up record each start was given.
struct ChannelTableType {
    PROCESS_INFORMATION process[CHANNEL_COUNT];
    STARTUPINFOA startup[CHANNEL_COUNT];
};
extern ChannelTableType ChannelTable;

// The channel that the next keepalive goes to; 6 stands for 0.
extern int KeepAliveCursor;

int LauncherMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine,
                 int showCommand);
INT_PTR CALLBACK PadDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostPadCode(BYTE code, int channel);

// What crosses from the pad window to a channel player.
//
// A pad code is one byte carried in wParam of a message posted to the
// player's primary thread: bits 7-5 pick the variant, bits 4-2 the bank,
// bits 1-0 are ignored. Every pad sends a code whose bank is its channel.
#pragma once

#include "platform/win32.h"

#define PAD_CODE_MESSAGE WM_USER // any id but WM_QUIT counts as a code
#define PAD_CODE_MASK 0xFC       // keeps variant and bank
#define STOP_CODE_MIN 244        // 244..254 only stop the channel's sound
#define KEEPALIVE_CODE 255       // 255 and above: no sound call at all
#define LOOPED_CODE 44           // Drum Roll, the one sound that repeats

#define CHANNEL_COUNT 6

#define PAD_CODE(variant, bank) ((BYTE)(32 * (variant) + 4 * (bank)))

// The pad window: 20 pads in six channels, and a keepalive to one channel
// in turn every 100 ms so that no player ends while the window is open.
#include "launcher/launcher.h"

int KeepAliveCursor = 0;

// PadCommandTable: the pad's control id gives its code and channel.
static BOOL PadCommandTable(WORD id, BYTE* code, int* channel)
{
    switch (id) {
    case 810: *code = 0; *channel = 0; return TRUE;    // Bass Drum
    case 811: *code = 32; *channel = 0; return TRUE;   // H Tom 1
    case 812: *code = 64; *channel = 0; return TRUE;   // B Tom 1
    case 813: *code = 224; *channel = 0; return TRUE;  // Elec Drum
    case 820: *code = 4; *channel = 1; return TRUE;    // Hi-Hat Close
    case 821: *code = 36; *channel = 1; return TRUE;   // Hi-Hat Open
    case 830: *code = 8; *channel = 2; return TRUE;    // Cymbal
    case 831: *code = 104; *channel = 2; return TRUE;  // Tambourin
    case 832: *code = 168; *channel = 2; return TRUE;  // Maracas 1
    case 840: *code = 12; *channel = 3; return TRUE;   // Snare Drum
    case 841: *code = 44; *channel = 3; return TRUE;   // Drum Roll
    case 842: *code = 76; *channel = 3; return TRUE;   // Brush
    case 843: *code = 108; *channel = 3; return TRUE;  // Rim Shot
    case 850: *code = 16; *channel = 4; return TRUE;   // Maracas 2
    case 851: *code = 48; *channel = 4; return TRUE;   // Tambourin
    case 852: *code = 80; *channel = 4; return TRUE;   // H Tom 2
    case 853: *code = 112; *channel = 4; return TRUE;  // B Tom 2
    case 854: *code = 176; *channel = 4; return TRUE;  // Claves
    case 860: *code = 20; *channel = 5; return TRUE;   // Cow Bell
    case 861: *code = 84; *channel = 5; return TRUE;   // Hand Clap
    default: return FALSE;
    }
}

BOOL PostPadCode(BYTE code, int channel)
{
    return PostThreadMessageA(ChannelTable.process[channel].dwThreadId, PAD_CODE_MESSAGE,
                              code, 0);
}

INT_PTR CALLBACK PadDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextA(dialog, WINDOW_TITLE);
        SetTimer(dialog, KEEPALIVE_TIMER_ID, KEEPALIVE_PERIOD_MS, NULL);
        return TRUE;

    case WM_TIMER: {
        // The cursor wraps when it is used, not when it is stored.
        int channel = KeepAliveCursor;
        if (channel > CHANNEL_COUNT - 1)
            channel = 0;
        KeepAliveCursor = channel + 1;
        PostPadCode(KEEPALIVE_CODE, channel);
        return TRUE;
    }

    case WM_COMMAND: {
        WORD id = LOWORD(wParam);
        BYTE code;
        int channel;
        if (id == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        if (PadCommandTable(id, &code, &channel)) {
            PostPadCode(code, channel);
            return TRUE;
        }
        return FALSE;
    }

    default:
        return FALSE;
    }
}

// The channel player: takes pad codes from its thread's queue and plays the
// matching sound of its own resources, one sound at a time.
#include "player/player.h"

#include "common/padcode.h"

WORD SoundTable(BYTE maskedCode)
{
    switch (maskedCode) {
    case 0: return 1000;   // Bass Drum
    case 4: return 1010;   // Hi-Hat Close
    case 8: return 1020;   // Cymbal
    case 12: return 1030;  // Snare Drum
    case 16: return 1040;  // Maracas 2
    case 20: return 1050;  // Cow Bell
    case 32: return 1001;  // H Tom 1
    case 36: return 1011;  // Hi-Hat Open
    case 44: return 1031;  // Drum Roll, looped
    case 48: return 1041;  // Tambourin (right)
    case 64: return 1002;  // B Tom 1
    case 76: return 1032;  // Brush
    case 80: return 1042;  // H Tom 2
    case 84: return 1052;  // Hand Clap
    case 104: return 1023; // Tambourin (left)
    case 108: return 1033; // Rim Shot
    case 112: return 1043; // B Tom 2
    case 164: return 1015;
    case 168: return 1025; // Maracas 1
    case 172: return 1035;
    case 176: return 1045; // Claves
    case 192: return 1006;
    case 204: return 1036;
    case 208: return 1046;
    case 224: return 1007; // Elec Drum
    case 236: return 1037;
    case 240: return 1047;
    default: return 0;
    }
}

// The reasons for a failed start that the user is told about; any other
// reason leaves the channel silent without a word.
static LPCSTR StartErrorText(MMRESULT reason)
{
    switch (reason) {
    case MMSYSERR_INVALHANDLE: return "INVALID HANDLE";
    case MMSYSERR_NODRIVER: return "NO DRIVER";
    case MMSYSERR_NOMEM: return "NO MEMORY";
    case WAVERR_STILLPLAYING: return "STILL PLAYING";
    default: return NULL;
    }
}

void PlayPadCode(UINT code)
{
    BYTE maskedCode = (BYTE)(code & PAD_CODE_MASK);
    WORD soundId = maskedCode < STOP_CODE_MIN ? SoundTable(maskedCode) : 0;

    // Every code that reaches here cuts off what the channel plays.
    PlaySoundA(NULL, NULL, 0);
    if (soundId == 0)
        return;

    DWORD flags = maskedCode == LOOPED_CODE ? LOOPED_START_FLAGS : START_FLAGS;
    if (PlaySoundA(MAKEINTRESOURCEA(soundId), NULL, flags))
        return;
    LPCSTR text = StartErrorText(GetSoundStartError());
    if (text != NULL)
        MessageBoxA(NULL, text, "erreur", MB_OK);
}

int PlayerMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    MSG message;
    int idleCount = IDLE_POLL_LIMIT;

    for (;;) {
        if (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT)
                return (int)message.wParam;
            if (message.wParam < KEEPALIVE_CODE)
                PlayPadCode((UINT)message.wParam);
            // Any message, a keepalive too, proves the launcher is alive.
            idleCount = IDLE_POLL_LIMIT;
            continue;
        }
        idleCount--;
        Sleep(POLL_SLEEP_MS);
        if (idleCount <= 0)
            return 0;
    }
}

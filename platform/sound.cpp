// PlaySoundA: placeholder until the libpulse implementation lands.
#include "platform/internal.h"

static thread_local MMRESULT LastSoundError = MMSYSERR_NOERROR;

extern "C" BOOL WINAPI PlaySoundA(LPCSTR sound, HMODULE, DWORD)
{
    if (sound == nullptr)
        return TRUE;
    LastSoundError = MMSYSERR_NODRIVER;
    return FALSE;
}

extern "C" MMRESULT GetSoundStartError(void) { return LastSoundError; }

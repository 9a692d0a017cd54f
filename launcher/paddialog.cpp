// The pad window: 20 pads in six channels, and a keepalive to one channel
// in turn every 100 ms so that no player ends while the window is open.
// A note-on from any MIDI input device presses the pad that the note stands
// for, as a click on it would.
#include "launcher/launcher.h"

int KeepAliveCursor = 0;

// The MIDI input devices open while the window is.
static HMIDIIN MidiInputs[MIDI_INPUT_LIMIT];
static UINT MidiInputCount = 0;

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

// MidiNoteTable: a note gives the pad it plays. General MIDI's percussion
// keys where one names the pad's instrument; the pads without one on free
// keys beside their family (32 to 34 below the bass drums, 82 and 83 above
// the last key of the percussion set).
static BOOL MidiNoteTable(BYTE note, WORD* id)
{
    switch (note) {
    case 32: *id = 842; return TRUE;  // Brush
    case 33: *id = 841; return TRUE;  // Drum Roll
    case 34: *id = 813; return TRUE;  // Elec Drum
    case 35:                          // Acoustic Bass Drum
    case 36: *id = 810; return TRUE;  // Bass Drum 1: Bass Drum
    case 37: *id = 843; return TRUE;  // Side Stick: Rim Shot
    case 38: *id = 840; return TRUE;  // Acoustic Snare: Snare Drum
    case 39: *id = 861; return TRUE;  // Hand Clap
    case 41:                          // Low Floor Tom
    case 43: *id = 812; return TRUE;  // High Floor Tom: B Tom 1, the lowest
    case 42:                          // Closed Hi-Hat
    case 44: *id = 820; return TRUE;  // Pedal Hi-Hat: Hi-Hat Close
    case 45:                          // Low Tom
    case 47: *id = 853; return TRUE;  // Low-Mid Tom: B Tom 2
    case 46: *id = 821; return TRUE;  // Open Hi-Hat: Hi-Hat Open
    case 48: *id = 852; return TRUE;  // Hi-Mid Tom: H Tom 2
    case 49:                          // Crash Cymbal 1
    case 57: *id = 830; return TRUE;  // Crash Cymbal 2: Cymbal
    case 50: *id = 811; return TRUE;  // High Tom: H Tom 1, the highest
    case 54: *id = 831; return TRUE;  // Tambourine: Tambourin of Canal 3
    case 56: *id = 860; return TRUE;  // Cowbell: Cow Bell
    case 70: *id = 832; return TRUE;  // Maracas: Maracas 1
    case 75: *id = 854; return TRUE;  // Claves
    case 82: *id = 850; return TRUE;  // Maracas 2
    case 83: *id = 851; return TRUE;  // Tambourin of Canal 5
    default: return FALSE;
    }
}

// Opens and starts every MIDI input device, their events to the window. A
// device that cannot be opened or started is left out: MIDI is an extra,
// and the window works without it.
static void OpenMidiInputs(HWND dialog)
{
    UINT count = midiInGetNumDevs();
    MidiInputCount = 0;
    for (UINT device = 0; device < count && MidiInputCount < MIDI_INPUT_LIMIT; device++) {
        HMIDIIN input;
        if (midiInOpen(&input, device, (DWORD_PTR)dialog, 0, CALLBACK_WINDOW) != MMSYSERR_NOERROR)
            continue;
        if (midiInStart(input) != MMSYSERR_NOERROR) {
            midiInClose(input);
            continue;
        }
        MidiInputs[MidiInputCount++] = input;
    }
}

static void CloseMidiInputs(void)
{
    for (UINT i = 0; i < MidiInputCount; i++) {
        midiInStop(MidiInputs[i]);
        midiInReset(MidiInputs[i]);
        midiInClose(MidiInputs[i]);
    }
    MidiInputCount = 0;
}

// A short MIDI message, as MM_MIM_DATA carries it: a note-on (0x9n, any
// channel n) with a velocity above 0 presses its note's pad; a note-on of
// velocity 0 is a note-off. The device hands over every message with its
// status byte, running status already expanded (WinMM's drivers do, and so
// does our layer), so a message is read alone; one without a status byte is
// none that this window knows.
static void PlayMidiMessage(DWORD message)
{
    BYTE status = (BYTE)(message & 0xFF);
    BYTE note = (BYTE)((message >> 8) & 0xFF);
    BYTE velocity = (BYTE)((message >> 16) & 0xFF);
    WORD id;
    BYTE code;
    int channel;
    if ((status & 0xF0) != 0x90 || velocity == 0 || velocity > 0x7F)
        return;
    if (MidiNoteTable(note, &id) && PadCommandTable(id, &code, &channel))
        PostPadCode(code, channel);
}

BOOL PostPadCode(BYTE code, int channel)
{
    return PostThreadMessageA(ChannelTable.process[channel].dwThreadId, PAD_CODE_MESSAGE,
                              code, 0);
}

INT_PTR CALLBACK PadDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextA(dialog, WINDOW_TITLE);
        SetTimer(dialog, KEEPALIVE_TIMER_ID, KEEPALIVE_PERIOD_MS, NULL);
        OpenMidiInputs(dialog);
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
            CloseMidiInputs();
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        if (PadCommandTable(id, &code, &channel)) {
            PostPadCode(code, channel);
            return TRUE;
        }
        return FALSE;
    }

    case MM_MIM_DATA:
        PlayMidiMessage((DWORD)lParam);
        return TRUE;

    default:
        return FALSE;
    }
}

// The launcher's life: write the player image, start six players, run the
// pad window, then quit the players one after the other and clean up.
#include "launcher/launcher.h"

#include <stdio.h>

ChannelTableType ChannelTable;

// Why the image could not be written, in words the user can act on.
static LPCSTR WriteErrorReason(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_SHARING_VIOLATION: return "the file is in use, perhaps by another padorello";
    case ERROR_CANT_RESOLVE_FILENAME: return "a symbolic link stands under that name";
    case ERROR_PATH_NOT_FOUND: return "the folder does not exist";
    case ERROR_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA: return "the disk is full";
    default: return "the system refused it";
    }
}

// Writes the player image to path; on failure tells the user which file and
// why, and gives FALSE.
static BOOL WritePlayerImage(LPCSTR path, const BYTE* image, DWORD size)
{
    char message[256];
    DWORD error = ERROR_SUCCESS;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        DWORD written = 0;
        if (!WriteFile(file, image, size, &written, NULL))
            error = GetLastError();
        else if (written != size)
            error = ERROR_DISK_FULL; // the disk took no more
        if (!CloseHandle(file) && error == ERROR_SUCCESS)
            error = GetLastError();
        // A part of an image would only fail to start later: it goes.
        if (error != ERROR_SUCCESS)
            remove(path);
    }
    if (error == ERROR_SUCCESS)
        return TRUE;
    snprintf(message, sizeof message, "Cannot write the channel player to %s: %s (%d).\n",
             path, WriteErrorReason(error), (int)error);
    MessageBoxA(NULL, message, "Erreur", MB_OK);
    return FALSE;
}

int LauncherMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    char path[16] = PLAYER_TEMP_FILE;
    char message[256];

    // The player travels inside this program; nothing is read through a
    // lookup that failed.
    HRSRC resource = FindResourceA(NULL, MAKEINTRESOURCEA(PLAYER_IMAGE_ID), RT_RCDATA);
    HGLOBAL loaded = resource != NULL ? LoadResource(NULL, resource) : NULL;
    const BYTE* image = loaded != NULL ? (const BYTE*)LockResource(loaded) : NULL;
    DWORD size = image != NULL ? SizeofResource(NULL, resource) : 0;
    if (size == 0) {
        MessageBoxA(NULL, "The channel player is missing from padorello.\n", "Erreur", MB_OK);
        return 0;
    }
    if (!WritePlayerImage(path, image, size))
        return 0;

    for (int channel = 0; channel < CHANNEL_COUNT; channel++) {
        STARTUPINFOA* startup = &ChannelTable.startup[channel];
        PROCESS_INFORMATION* process = &ChannelTable.process[channel];
        *startup = STARTUPINFOA();
        startup->cb = sizeof(STARTUPINFOA);
        *process = PROCESS_INFORMATION();
        if (!CreateProcessA(path, NULL, NULL, NULL, FALSE, 0, NULL, NULL, startup, process)) {
            // The players already started end by their idle limit.
            snprintf(message, sizeof message, "CreateProcess failed (%d).\n", (int)GetLastError());
            MessageBoxA(NULL, message, "Erreur", MB_OK);
            return 0;
        }
    }

    DialogBoxParamA(instance, "padorello", NULL, PadDialogProc, 0);

    // One channel at a time: the next is told to quit only once the previous
    // one has ended.
    for (int channel = 0; channel < CHANNEL_COUNT; channel++) {
        PROCESS_INFORMATION* process = &ChannelTable.process[channel];
        PostThreadMessageA(process->dwThreadId, WM_QUIT, 0, 0);
        WaitForSingleObject(process->hProcess, INFINITE);
        CloseHandle(process->hProcess);
        CloseHandle(process->hThread);
    }

    // A running player's image cannot be removed, so this comes last.
    if (remove(path) != 0)
        MessageBoxA(NULL, "Le fichier temporaire zqpadorello.tmp n'a pas \xE9t\xE9 supprim\xE9.",
                    "Avertissement", MB_OK);
    return 0;
}

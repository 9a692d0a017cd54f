/* poster PLAYER.EXE: starts the Win32 player and posts to its thread on
 * command, for the compare benchmark under Wine. Commands on stdin, one a line:
 *   s       answers "s QPC": the performance counter now;
 *   p CODE  posts WM_USER CODE; answers "p QPC OK", QPC read just before the post;
 *   k       posts a keepalive (255); answers "k";
 *   q or the end of input: posts WM_QUIT and waits for the player's end.
 * First it answers "ready FREQUENCY" once the player's queue takes posts. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    LARGE_INTEGER frequency, now;
    DWORD began;
    char line[64];

    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 2) {
        printf("usage: poster PLAYER.EXE\n");
        return 2;
    }
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessA(argv[1], NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        printf("error: CreateProcessA %lu\n", GetLastError());
        return 1;
    }
    began = GetTickCount();
    while (!PostThreadMessageA(process.dwThreadId, WM_USER, 255, 0)) {
        if (GetTickCount() - began > 10000) {
            printf("error: the player's queue never appeared\n");
            return 1;
        }
        Sleep(1);
    }
    QueryPerformanceFrequency(&frequency);
    printf("ready %lld\n", (long long)frequency.QuadPart);
    while (fgets(line, sizeof line, stdin) != NULL && line[0] != 'q') {
        if (line[0] == 's') {
            QueryPerformanceCounter(&now);
            printf("s %lld\n", (long long)now.QuadPart);
        } else if (line[0] == 'p') {
            UINT code = (UINT)atoi(line + 1);
            BOOL ok;
            QueryPerformanceCounter(&now);
            ok = PostThreadMessageA(process.dwThreadId, WM_USER, code, 0);
            printf("p %lld %d\n", (long long)now.QuadPart, ok ? 1 : 0);
        } else if (line[0] == 'k') {
            PostThreadMessageA(process.dwThreadId, WM_USER, 255, 0);
            printf("k\n");
        }
    }
    PostThreadMessageA(process.dwThreadId, WM_QUIT, 0, 0);
    WaitForSingleObject(process.hProcess, 10000);
    return 0;
}

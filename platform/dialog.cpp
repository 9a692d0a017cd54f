// Dialog calls: placeholder until the toolkit implementation lands.
#include "platform/internal.h"

extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR, HWND, DLGPROC, LPARAM)
{
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
}
extern "C" BOOL WINAPI EndDialog(HWND, INT_PTR) { return FALSE; }
extern "C" UINT_PTR WINAPI SetTimer(HWND, UINT_PTR, UINT, TIMERPROC) { return 0; }
extern "C" BOOL WINAPI SetWindowTextA(HWND, LPCSTR) { return FALSE; }

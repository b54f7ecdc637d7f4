#pragma once

#include <windows.h>

// Whether the program runs under Wine, whose file system differs where the code says so.
inline bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Holds a file open as another program would, until its standard input ends.
// Usage: hold_file PATH SHARING [ACCESS], with SHARING the letters of what it shares (r, w, d)
// and ACCESS those of what it asks for (r, w, d; read where not given). "-" is none.
#include <cstdio>
#include <string_view>
#include <windows.h>

namespace {

DWORD lettersOf(std::wstring_view letters, DWORD read, DWORD write, DWORD remove)
{
    DWORD flags = 0;
    for (const wchar_t letter : letters) {
        flags |= letter == L'r' ? read : letter == L'w' ? write : letter == L'd' ? remove : 0;
    }
    return flags;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3 && argc != 4) {
        std::fputs("usage: hold_file PATH SHARING [ACCESS]\n", stderr);
        return 2;
    }
    const DWORD sharing = lettersOf(argv[2], FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
    const DWORD access = argc == 4 ? lettersOf(argv[3], GENERIC_READ, GENERIC_WRITE, DELETE) : GENERIC_READ;
    const HANDLE held = CreateFileW(argv[1], access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open: error %lu\n", GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(held);
    return 0;
}

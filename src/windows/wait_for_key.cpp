#include "wait_for_key.hpp"

#include <conio.h>
#include <windows.h>

namespace {

// A console handle, not merely a character device: the null device is one too.
bool onConsole()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// _getch reads one key without echo and leaves the console's mode as it was.
void readKey()
{
    // Function and arrow keys arrive as two codes; both belong to the one key.
    const int key = _getch();
    if (key == 0 || key == 0xE0) {
        _getch();
    }
}

}  // namespace

void waitForKeyOnConsole(std::ostream& out)
{
    if (!onConsole()) {
        return;
    }
    out << "Press any key to continue . . . " << std::flush;
    readKey();
    // The rest of a paste goes too, so that the command interpreter does not run it.
    FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
    out << std::endl;
}

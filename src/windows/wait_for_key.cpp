#include "wait_for_key.hpp"
#include "windows/interrupts.hpp"
#include "windows/read_key.hpp"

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

int consoleKey()
{
    return _getch();
}

}  // namespace

// _getch reads one key without echo and leaves the console's mode as it was. It turns the
// console's processed input off while it reads, so that Windows hands over Ctrl-C as the byte 3
// instead of an event (SetConsoleMode, ENABLE_PROCESSED_INPUT).
void readKey(int (*getKey)())
{
    constexpr int ctrlC = 3;
    const int key = getKey();
    if (key == ctrlC) {
        endAsCtrlCDoes();
    }
    // Function and arrow keys arrive as two codes; both belong to the one key.
    if (key == 0 || key == 0xE0) {
        getKey();
    }
}

void waitForKeyOnConsole(std::ostream& out)
{
    if (!onConsole()) {
        return;
    }
    out << "Press any key to continue . . . " << std::flush;
    readKey(consoleKey);
    // The rest of a paste goes too, so that the command interpreter does not run it.
    FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
    out << std::endl;
}

#include "wait_for_key_console.hpp"

#include <conio.h>
#include <windows.h>

namespace {

// _getch reads one key without echo and leaves the console's mode as it was.
class single_key_mode {
public:
    void readKey() const
    {
        // Function and arrow keys arrive as two codes; both belong to the one key.
        const int key = _getch();
        if (key == 0 || key == 0xE0) {
            _getch();
        }
    }
};

}  // namespace

// A console handle, not merely a character device: the null device is one too.
bool onConsole()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void readKeyAfter(std::ostream& out, std::string_view prompt)
{
    const single_key_mode mode;
    out << prompt << std::flush;
    mode.readKey();
}

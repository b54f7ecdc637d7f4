#include "wait_for_key.hpp"

#ifdef _WIN32
#include <conio.h>
#include <windows.h>
#else
#include <array>
#include <cerrno>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

// A console handle, not merely a character device: the null device is one too.
bool onConsole()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void readOneKey()
{
    // Function and arrow keys arrive as two codes; both belong to the one key.
    const int key = _getch();
    if (key == 0 || key == 0xE0) {
        _getch();
    }
}

#else

bool onConsole()
{
    return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

// Non-canonical and without echo, so one key ends the wait and is not shown. Signal keys are
// read as keys too: Ctrl-C must not end the program with the terminal left in this mode.
void readOneKey()
{
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        // One read takes the whole of a key that sends several bytes, such as an arrow key.
        std::array<char, 32> key{};
        while (read(STDIN_FILENO, key.data(), key.size()) < 0 && errno == EINTR) {
        }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

#endif

}  // namespace

void waitForKeyOnConsole(std::ostream& out)
{
    if (!onConsole()) {
        return;
    }
    out << "Press any key to continue . . . " << std::flush;
    readOneKey();
    out << std::endl;
}

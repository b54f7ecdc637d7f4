#include "wait_for_key.hpp"

#ifdef _WIN32
#include <conio.h>
#include <windows.h>
#else
#include "signals_posix.hpp"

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

#else

// Only the terminal's foreground job waits: a background one would be stopped for taking the
// terminal. A terminal that is not ours to control (tcgetpgrp says ENOTTY) cannot stop us.
bool onConsole()
{
    if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
        return false;
    }
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == getpgrp() || (foreground < 0 && errno == ENOTTY);
}

// Non-canonical and without echo, so one key ends the wait and is not shown; set before the
// prompt, so that no key typed at once is echoed. Signal keys are read as keys too. Whatever
// ends or stops the program meanwhile gives the terminal back first.
class single_key_mode {
public:
    single_key_mode()
    {
        if (tcgetattr(STDIN_FILENO, &saved) != 0) {
            return;
        }
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        holdTerminal(STDIN_FILENO, saved, raw);
        active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        if (!active) {
            releaseTerminal();
        }
    }
    single_key_mode(const single_key_mode&) = delete;
    single_key_mode& operator=(const single_key_mode&) = delete;
    single_key_mode(single_key_mode&&) = delete;
    single_key_mode& operator=(single_key_mode&&) = delete;
    ~single_key_mode()
    {
        if (active) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            releaseTerminal();
        }
    }

    void readKey() const
    {
        if (!active) {
            return;
        }
        // One read takes the whole of a key that sends several bytes, such as an arrow key.
        std::array<char, 32> key{};
        while (read(STDIN_FILENO, key.data(), key.size()) < 0 && errno == EINTR) {
        }
    }

private:
    termios saved{};
    bool active = false;
};

#endif

}  // namespace

void waitForKeyOnConsole(std::ostream& out)
{
    if (!onConsole()) {
        return;
    }
    {
        const single_key_mode mode;
        out << "Press any key to continue . . . " << std::flush;
        mode.readKey();
    }
    out << std::endl;
}

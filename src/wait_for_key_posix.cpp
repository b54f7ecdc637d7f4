#include "signals_posix.hpp"
#include "wait_for_key_console.hpp"

#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Every key is read as a key: not line by line, not shown, and neither the signal keys nor
// Ctrl-S and Ctrl-Q are taken by the terminal.
termios singleKeyMode(termios mode)
{
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Only while the terminal is ours and the stop signals are held: saves the mode it is in now,
// so that the wait gives back the latest one, and sets the wait's own.
bool takeTerminal()
{
    termios found{};
    if (tcgetattr(STDIN_FILENO, &found) != 0) {
        return false;
    }
    holdTerminal(STDIN_FILENO, found);
    if (setTerminalMode(STDIN_FILENO, singleKeyMode(found))) {
        return true;
    }
    releaseTerminal();
    return false;
}

// Set before the prompt, so that no key typed at once is echoed. A stop gives the terminal back;
// continued in the foreground, the wait takes it again, and continued in the background, it
// ends without touching the terminal, which is then the shell's.
class single_key_mode {
public:
    single_key_mode()
    {
        const signals_held stops(signal_group::stops);
        active = terminalIsOurs(STDIN_FILENO) && takeTerminal();
    }
    single_key_mode(const single_key_mode&) = delete;
    single_key_mode& operator=(const single_key_mode&) = delete;
    single_key_mode(single_key_mode&&) = delete;
    single_key_mode& operator=(single_key_mode&&) = delete;
    ~single_key_mode()
    {
        if (active) {
            const signals_held stops(signal_group::stops);
            releaseTerminal();
        }
    }

    // One byte ends the wait; giving the terminal back discards the rest of a longer key.
    void readKey() const
    {
        if (!active) {
            return;
        }
        for (;;) {
            const signals_held stops(signal_group::stops);
            if (!terminalIsOurs(STDIN_FILENO) || (terminalGivenBack() && !takeTerminal())) {
                return;
            }
            // Stops are taken only inside the poll, so none falls between the check and the wait.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (ppoll(&input, 1, nullptr, &stops.waitingMask()) >= 0) {
                // Whatever the read gives, the wait is over.
                char key = 0;
                [[maybe_unused]] const ssize_t got = read(STDIN_FILENO, &key, 1);
                return;
            }
            if (errno != EINTR) {
                return;
            }
        }
    }

private:
    bool active = false;
};

}  // namespace

// Only the terminal's foreground job waits: a background one would be stopped for taking the
// terminal.
bool onConsole()
{
    return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1 && terminalIsOurs(STDIN_FILENO);
}

void readKeyAfter(std::ostream& out, std::string_view prompt)
{
    const single_key_mode mode;
    out << prompt << std::flush;
    mode.readKey();
}

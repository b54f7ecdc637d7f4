#include "wait_for_key.hpp"

#include "posix/interrupts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::string_view prompt = "Press any key to continue . . . ";
constexpr int terminal = STDIN_FILENO;
// Asks the terminal to mark the start and end of a paste, so that a paste is known as one however
// slowly it comes; a terminal that cannot simply ignores it.
constexpr std::string_view bracketPastes = "\x1b[?2004h";
constexpr std::string_view stopBracketing = "\x1b[?2004l";
constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

// What the handlers know of the terminal: written by the wait while the state is `free`, or while
// only stops, which are held, could see it. `found` is the mode the wait gives back.
constexpr std::sig_atomic_t terminalFree = 0;
constexpr std::sig_atomic_t terminalTaken = 1;     // in the wait's mode
constexpr std::sig_atomic_t terminalReturned = 2;  // given back by a stop
volatile std::sig_atomic_t terminalState = terminalFree;
termios found{};
// The wait's own mode, as the terminal showed it once set.
termios keyMode{};
volatile std::sig_atomic_t continued = 0;

// The run is the foreground job of the terminal on `descriptor`, and that terminal controls the
// run: tcgetpgrp fails on any other, as on a detached run's.
bool foregroundOn(int descriptor)
{
    return tcgetpgrp(descriptor) == getpgrp();
}

bool terminalIsOurs()
{
    return foregroundOn(terminal);
}

bool setMode(const termios& mode, int when)
{
    while (tcsetattr(terminal, when, &mode) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool sameMode(const termios& one, const termios& other)
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag &&
           one.c_lflag == other.c_lflag && one.c_line == other.c_line &&
           std::equal(std::begin(one.c_cc), std::end(one.c_cc), std::begin(other.c_cc)) &&
           cfgetispeed(&one) == cfgetispeed(&other) && cfgetospeed(&one) == cfgetospeed(&other);
}

// Every key is read as a key, not line by line and not shown, Ctrl-S and Ctrl-Q too. The signal
// keys keep their meaning, as at any other prompt.
termios singleKeyMode(termios mode)
{
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Gives `found` back. Input not read yet goes with it while the terminal is ours, so that none of
// it reaches the shell. A job that has lost the terminal gives the mode back only while it is still
// the wait's own, not over one the shell has set since; it runs with SIGTTOU held, like every
// change of mode here, so that the change is made rather than stopping the job. Safe in a signal
// handler.
void giveTerminalBack()
{
    if (terminalState != terminalTaken) {
        return;
    }
    termios now{};
    if (terminalIsOurs()) {
        tcflush(terminal, TCIFLUSH);
    } else if (tcgetattr(terminal, &now) != 0 || !sameMode(now, keyMode)) {
        return;
    }
    setMode(found, TCSANOW);
    // Written to output, as the prompt is: input may be open for reading only.
    // Nothing to do if it fails: the mode is given back already.
    if (write(STDOUT_FILENO, stopBracketing.data(), stopBracketing.size()) < 0) {
        terminalState = terminalReturned;
        return;
    }
    terminalState = terminalReturned;
}

// Gives the terminal back while stopped; the wait takes it again if it is continued as the
// foreground job.
extern "C" void onStopSignal(int signal)
{
    const int savedErrno = errno;
    giveTerminalBack();
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    struct sigaction ours {};
    sigaction(signal, &stop, &ours);
    // SIGCONT too, so that its handler runs as the stop ends, and not once more in the next poll.
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigaddset(&only, SIGCONT);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    static_cast<void>(raise(signal));  // stops here until continued
    sigaction(signal, &ours, nullptr);
    errno = savedErrno;
}

// Seen by the wait once its poll is interrupted.
extern "C" void onContinue(int /*signal*/)
{
    continued = 1;
}

// The wait's handlers while it lives; the ones from before afterwards.
class job_control_handlers {
public:
    job_control_handlers()
    {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            before.at(i) = handleUnlessIgnored(signals.at(i), signals.at(i) == SIGCONT ? onContinue : onStopSignal);
        }
    }
    job_control_handlers(const job_control_handlers&) = delete;
    job_control_handlers& operator=(const job_control_handlers&) = delete;
    job_control_handlers(job_control_handlers&&) = delete;
    job_control_handlers& operator=(job_control_handlers&&) = delete;
    ~job_control_handlers()
    {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            sigaction(signals.at(i), &before.at(i), nullptr);
        }
    }

private:
    static constexpr std::array signals{SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
    std::array<struct sigaction, signals.size()> before{};
};

// Sets the wait's mode, discarding what was typed before the prompt. The mode to give back is the
// one the terminal has now, unless that is still the wait's own: then a SIGSTOP, which no handler
// sees, stopped the wait and nobody set another, and the one found before still holds.
bool takeTerminal()
{
    termios now{};
    if (tcgetattr(terminal, &now) != 0) {
        return false;
    }
    if (terminalState == terminalFree || !sameMode(now, keyMode)) {
        terminalState = terminalFree;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        found = now;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    terminalState = terminalTaken;
    if (!setMode(singleKeyMode(found), TCSAFLUSH)) {
        giveTerminalBack();
        return false;
    }
    // As the terminal shows it, unless a stop let another mode in before it could be read.
    if (tcgetattr(terminal, &keyMode) != 0 || !sameMode(singleKeyMode(keyMode), keyMode)) {
        keyMode = singleKeyMode(found);
    }
    return true;
}

// Whether `bytes` are one key, or the start of one: a character, in UTF-8 too, the Alt of one, or
// the escape sequence of an arrow or function key.
bool oneKey(std::string_view bytes)
{
    const auto at = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() <= 1) {
        return true;
    }
    if (at(0) == 0x1b && at(1) == '[') {
        // Parameters, then one final byte.
        for (std::size_t i = 2; i < bytes.size(); ++i) {
            if (at(i) < 0x20 || at(i) > 0x7e) {
                return false;
            }
            if (at(i) >= 0x40) {
                return i + 1 == bytes.size();
            }
        }
        return true;
    }
    if (at(0) == 0x1b) {
        return bytes.size() <= (at(1) == 'O' ? 3U : 2U);
    }
    const std::size_t length = at(0) >= 0xf0 ? 4 : at(0) >= 0xe0 ? 3 : at(0) >= 0xc0 ? 2 : 1;
    return bytes.size() <= length && std::all_of(bytes.begin() + 1, bytes.end(), [](char c) {
               return (static_cast<unsigned char>(c) & 0xc0U) == 0x80;
           });
}

// Where the input is inside a marked paste, as it comes in reads that may split a marker.
class paste_markers {
public:
    void add(std::string_view bytes)
    {
        std::string text = held + std::string(bytes);
        std::size_t at = 0;
        for (std::size_t mark = 0; (mark = text.find(inside ? pasteEnd : pasteStart, at)) != std::string::npos;) {
            at = mark + pasteStart.size();
            inside = !inside;
            seen = true;
        }
        // The start of a mark that the next read may complete.
        const std::string_view next = inside ? pasteEnd : pasteStart;
        const std::string_view rest = std::string_view(text).substr(at);
        held.clear();
        for (std::size_t length = std::min(next.size() - 1, rest.size()); length > 0; --length) {
            if (next.starts_with(rest.substr(rest.size() - length))) {
                held = rest.substr(rest.size() - length);
                break;
            }
        }
    }
    // Inside, or at a start mark begun as no key begins.
    [[nodiscard]] bool inPaste() const
    {
        constexpr std::size_t begun = 4;
        return inside || held.size() >= begun;
    }
    [[nodiscard]] bool anySeen() const { return seen; }

private:
    std::string held;
    bool inside = false;
    bool seen = false;
};

// Reads the key and discards what comes with it. One key ends the wait after a short quiet, for
// the rest of its bytes. A paste that the terminal marks is discarded up to its end mark, however
// long its pieces take to come, unless it falls silent for longer than a paste would. An unmarked
// paste, which a slow link sends in pieces some way apart, is discarded until a longer quiet;
// bounded, so that input that never stops cannot hold the run. False where nothing could be read.
bool readKeyAndTheRest()
{
    using std::chrono::milliseconds;
    constexpr milliseconds keyQuiet(50);
    constexpr milliseconds pasteQuiet(250);
    constexpr milliseconds longest(5000);
    auto deadline = std::chrono::steady_clock::now() + longest;
    std::array<char, 4096> chunk{};
    ssize_t got = read(terminal, chunk.data(), chunk.size());
    if (got <= 0) {
        return false;
    }
    std::string key;
    bool single = true;
    paste_markers paste;
    for (;;) {
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
        paste.add(bytes);
        if (single) {
            key.append(bytes);
            single = oneKey(key);
        }
        milliseconds quiet = single ? keyQuiet : pasteQuiet;
        if (paste.inPaste()) {
            deadline = std::chrono::steady_clock::now() + longest;
            quiet = longest;
        } else if (paste.anySeen()) {
            quiet = keyQuiet;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd input{terminal, POLLIN, 0};
        if (left.count() <= 0 || poll(&input, 1, static_cast<int>(std::min(left, quiet).count())) <= 0 ||
            (got = read(terminal, chunk.data(), chunk.size())) <= 0) {
            return true;
        }
    }
}

// Reads nothing, as a reader in the background does: the kernel stops the job by SIGTTIN, as it
// stops less or `read`, so that `fg` brings the wait back. False where it refuses the read
// instead, as where SIGTTIN is ignored or blocked or the group is orphaned.
bool stoppedAsABackgroundReader(const sigset_t& waitingMask)
{
    sigset_t held{};
    pthread_sigmask(SIG_SETMASK, &waitingMask, &held);
    std::array<char, 1> none{};
    const ssize_t got = read(terminal, none.data(), 0);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &held, nullptr);
    return (got < 0 && error == EINTR) || (got == 0 && terminalIsOurs());
}

enum class wait_end { key, refused_in_background, other };

// Shows the prompt, and again each time the wait is continued as the foreground job, and waits
// for a key. Once the terminal is no longer ours, continued in the background or taken back while
// the wait was at it, the wait stops as a background reader until it is ours again.
wait_end pressedAfterPrompt(std::ostream& out, const sigset_t& waitingMask)
{
    bool begins = true;
    bool shown = false;
    for (;;) {
        if (!terminalIsOurs()) {
            if (!shown) {
                return wait_end::other;
            }
            if (!stoppedAsABackgroundReader(waitingMask)) {
                return wait_end::refused_in_background;
            }
            begins = true;
            continued = 0;
            continue;
        }
        if (begins && !takeTerminal()) {
            return wait_end::other;
        }
        if (begins) {
            // Shown again, it replaces the one on the line, where the cursor may still be after it.
            out << (shown ? "\r" : "") << bracketPastes << prompt << std::flush;
            shown = true;
        }
        pollfd input{terminal, POLLIN, 0};
        const int ready = ppoll(&input, 1, nullptr, &waitingMask);
        if (ready >= 0 && !terminalIsOurs()) {
            begins = false;
            continue;
        }
        if (ready >= 0) {
            return readKeyAndTheRest() ? wait_end::key : wait_end::other;
        }
        if (errno != EINTR) {
            return wait_end::other;
        }
        // Continued, or given back by a stop that could not stop it (an orphaned group).
        begins = continued != 0 || terminalState == terminalReturned;
        continued = 0;
    }
}

}  // namespace

// Only the foreground job of the terminal that controls the run waits: a background one would be
// stopped for taking the terminal, and a detached one would take keys meant for a shell. Both
// standard input and output must be that terminal; a session has only one. Continued in the
// background, the wait stops as a background reader; where it cannot be stopped, it ends the
// prompt's line.
void waitForKeyOnConsole(std::ostream& out)
{
    // Without a terminal, this one call is all the wait costs.
    if (tcgetpgrp(terminal) < 0) {
        return;
    }
    // Stops and continues are taken only inside the wait's poll, so that none falls between a
    // look at the terminal and what the wait does about it.
    const signals_held jobControl(signal_group::job_control);
    if (!terminalIsOurs() || !foregroundOn(STDOUT_FILENO)) {
        return;
    }
    const job_control_handlers handlers;
    fatal_cleanup onFatalSignal;
    onFatalSignal.call(giveTerminalBack);
    const wait_end end = pressedAfterPrompt(out, jobControl.waitingMask());
    giveTerminalBack();
    onFatalSignal.clear();
    terminalState = terminalFree;
    if ((end == wait_end::key && terminalIsOurs()) || end == wait_end::refused_in_background) {
        out << std::endl;
    }
}

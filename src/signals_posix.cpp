#include "signals_posix.hpp"
#include "signals.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends the program and that a user or a limit may send; not
// SIGKILL, which cannot be caught, nor the ones a fault raises.
constexpr std::array fatalSignals{SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL};
constexpr std::array stopSignals{SIGTSTP, SIGTTIN, SIGTTOU};

// Written by the run while the matching flag is clear, read by the handlers while it is set.
struct cleanup {
    std::array<char, PATH_MAX> name{};
    int folder = -1;
    struct stat file {};
    volatile std::sig_atomic_t armed = 0;
};
std::array<cleanup, 2> cleanups{};
int terminal = -1;
termios terminalFound{};
// Whether the terminal is free, in the wait's mode, or given back by a stop.
constexpr std::sig_atomic_t terminalFree = 0;
constexpr std::sig_atomic_t terminalTaken = 1;
constexpr std::sig_atomic_t terminalReturned = 2;
volatile std::sig_atomic_t terminalState = terminalFree;

void publish(volatile std::sig_atomic_t& flag, std::sig_atomic_t value)
{
    // The handler must see the data before the flag, and no longer use it after.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    flag = value;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void setFlag(volatile std::sig_atomic_t& flag, bool value)
{
    publish(flag, value ? 1 : 0);
}

template <std::size_t count>
void addTo(sigset_t& set, const std::array<int, count>& signals)
{
    for (const int signal : signals) {
        sigaddset(&set, signal);
    }
}

// Blocks `signals` and returns the mask from before.
template <std::size_t count>
sigset_t block(const std::array<int, count>& signals)
{
    sigset_t set{};
    sigemptyset(&set);
    addTo(set, signals);
    sigset_t before{};
    sigprocmask(SIG_BLOCK, &set, &before);
    return before;
}

void setHandler(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    // One handler at a time: none of them interrupts another.
    sigemptyset(&action.sa_mask);
    addTo(action.sa_mask, fatalSignals);
    addTo(action.sa_mask, stopSignals);
    sigaction(signal, &action, nullptr);
}

bool ignored(int signal)
{
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A signal ignored when the run began (as for a job started with nohup) stays ignored.
template <std::size_t count>
void handleUnlessIgnored(const std::array<int, count>& signals, void (*handler)(int))
{
    for (const int signal : signals) {
        if (!ignored(signal)) {
            setHandler(signal, handler);
        }
    }
}

// Input typed during the wait goes with it, so that none of it reaches the shell.
void giveTerminalBack()
{
    if (terminalState == terminalTaken && terminalIsOurs(terminal)) {
        tcflush(terminal, TCIFLUSH);
        setTerminalMode(terminal, terminalFound);
        terminalState = terminalReturned;
    }
}

// Puts things right, then dies of the same signal, so that the parent sees why it ended.
extern "C" void onFatalSignal(int signal)
{
    for (const cleanup& entry : cleanups) {
        if (entry.armed != 0) {
            removeIfStill(entry.folder, entry.name.data(), entry.file);
        }
    }
    giveTerminalBack();
    setHandler(signal, SIG_DFL);
    // Blocked while this handler runs, so delivered as soon as it returns.
    static_cast<void>(raise(signal));
}

// Gives the terminal back while stopped; the wait takes it again if it is still ours.
extern "C" void onStopSignal(int signal)
{
    const int savedErrno = errno;
    giveTerminalBack();
    setHandler(signal, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    static_cast<void>(raise(signal));  // stops here until continued
    setHandler(signal, onStopSignal);
    errno = savedErrno;
}

// Only there to interrupt the wait.
extern "C" void onContinue(int /*signal*/)
{
}

}  // namespace

void setUpSignals()
{
    // A file-size limit, too, makes a write fail (EFBIG), to be reported, instead of ending it.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
    handleUnlessIgnored(fatalSignals, onFatalSignal);
}

bool removeIfStill(int folder, const char* name, const struct stat& file)
{
    struct stat now {};
    return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == file.st_dev &&
           now.st_ino == file.st_ino && unlinkat(folder, name, 0) == 0;
}

void removeOnFatalSignal(cleanup_slot slot, int folder, const char* name, const struct stat& file)
{
    cleanup& entry = cleanups.at(static_cast<std::size_t>(slot));
    setFlag(entry.armed, false);
    if (std::strlen(name) < entry.name.size()) {
        std::strcpy(entry.name.data(), name);
        entry.folder = folder;
        entry.file = file;
        setFlag(entry.armed, true);
    }
}

void keepOnFatalSignal(cleanup_slot slot)
{
    setFlag(cleanups.at(static_cast<std::size_t>(slot)).armed, false);
}

signals_held::signals_held(signal_group group)
    : before(group == signal_group::fatal ? block(fatalSignals) : block(stopSignals))
{
}

signals_held::~signals_held()
{
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool terminalIsOurs(int fd)
{
    const pid_t foreground = tcgetpgrp(fd);
    return foreground == getpgrp() || (foreground < 0 && errno == ENOTTY);
}

bool setTerminalMode(int fd, const termios& mode)
{
    while (tcsetattr(fd, TCSANOW, &mode) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void holdTerminal(int fd, const termios& found)
{
    publish(terminalState, terminalFree);
    terminal = fd;
    terminalFound = found;
    publish(terminalState, terminalTaken);
    handleUnlessIgnored(stopSignals, onStopSignal);
    handleUnlessIgnored(std::array{SIGCONT}, onContinue);
}

bool terminalGivenBack()
{
    return terminalState == terminalReturned;
}

void releaseTerminal()
{
    giveTerminalBack();
    handleUnlessIgnored(stopSignals, SIG_DFL);
    handleUnlessIgnored(std::array{SIGCONT}, SIG_DFL);
    publish(terminalState, terminalFree);
}

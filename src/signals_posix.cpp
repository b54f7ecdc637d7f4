#include "signals_posix.hpp"
#include "signals.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// Every signal whose default action ends the program and that a user or a limit may send; not
// SIGKILL, which cannot be caught, nor the ones a fault raises.
constexpr std::array fatalSignals{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGXFSZ, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL};
constexpr std::array stopSignals{SIGTSTP, SIGTTIN, SIGTTOU};

// Written by the run while the matching flag is clear, read by the handlers while it is set.
std::array<char, PATH_MAX> cleanupPath{};
volatile std::sig_atomic_t cleanupArmed = 0;
int terminal = -1;
termios terminalSaved{};
termios terminalRaw{};
volatile std::sig_atomic_t terminalHeld = 0;

void setFlag(volatile std::sig_atomic_t& flag, bool value)
{
    // The handler must see the data before the flag, and no longer use it after.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    flag = value ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

template <std::size_t count>
void addTo(sigset_t& set, const std::array<int, count>& signals)
{
    for (const int signal : signals) {
        sigaddset(&set, signal);
    }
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

void restoreTerminal()
{
    if (terminalHeld != 0) {
        tcsetattr(terminal, TCSANOW, &terminalSaved);
    }
}

// Puts things right, then dies of the same signal, so that the parent sees why it ended.
extern "C" void onFatalSignal(int signal)
{
    if (cleanupArmed != 0) {
        unlink(cleanupPath.data());
    }
    restoreTerminal();
    setHandler(signal, SIG_DFL);
    // Blocked while this handler runs, so delivered as soon as it returns.
    static_cast<void>(raise(signal));
}

// Gives the terminal back while stopped and takes it again on continuing.
extern "C" void onStopSignal(int signal)
{
    const int savedErrno = errno;
    restoreTerminal();
    setHandler(signal, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    static_cast<void>(raise(signal));  // stops here until continued
    setHandler(signal, onStopSignal);
    if (terminalHeld != 0) {
        tcsetattr(terminal, TCSANOW, &terminalRaw);
    }
    errno = savedErrno;
}

}  // namespace

void setUpSignals()
{
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    handleUnlessIgnored(fatalSignals, onFatalSignal);
}

void removeOnFatalSignal(const char* path)
{
    setFlag(cleanupArmed, false);
    if (std::strlen(path) < cleanupPath.size()) {
        std::strcpy(cleanupPath.data(), path);
        setFlag(cleanupArmed, true);
    }
}

void keepOnFatalSignal()
{
    setFlag(cleanupArmed, false);
}

fatal_signals_held::fatal_signals_held()
{
    sigset_t fatal{};
    sigemptyset(&fatal);
    addTo(fatal, fatalSignals);
    sigprocmask(SIG_BLOCK, &fatal, &before);
}

fatal_signals_held::~fatal_signals_held()
{
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void holdTerminal(int fd, const termios& saved, const termios& raw)
{
    setFlag(terminalHeld, false);
    terminal = fd;
    terminalSaved = saved;
    terminalRaw = raw;
    setFlag(terminalHeld, true);
    handleUnlessIgnored(stopSignals, onStopSignal);
}

void releaseTerminal()
{
    handleUnlessIgnored(stopSignals, SIG_DFL);
    setFlag(terminalHeld, false);
}

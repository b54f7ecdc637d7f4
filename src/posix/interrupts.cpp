#include "posix/interrupts.hpp"
#include "signals.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends the program, but SIGKILL, which cannot be caught, and
// SIGPIPE and SIGXFSZ, which the run holds so that a failed write is reported instead. The
// real-time signals follow, from SIGRTMIN, which the C library knows only at run time.
constexpr std::array fatalSignals{SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1,   SIGUSR2,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT, SIGSYS,
                                  SIGTRAP, SIGBUS,    SIGSEGV, SIGILL,  SIGFPE,  SIGABRT};
constexpr std::array jobControlSignals{SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

// What a slot holds: written by the run while `armed` is `nothing`, read by the handler while not.
constexpr std::sig_atomic_t nothing = 0;
constexpr std::sig_atomic_t removing = 1;
constexpr std::sig_atomic_t calling = 2;

// Small, so that all of them share a page: the name is the owner's, which keeps it while armed.
struct cleanup {
    const char* name = nullptr;
    int folder = -1;
    struct stat file {};
    void (*run)() = nullptr;
    volatile std::sig_atomic_t armed = nothing;
    bool taken = false;  // by a fatal_cleanup
};
// As many as a run has at once: two names of a replace, and the wait's terminal.
std::array<cleanup, 4> cleanups{};
bool fatalHandlersSet = false;

void publish(volatile std::sig_atomic_t& flag, std::sig_atomic_t value)
{
    // The handler must see the data before the flag, and no longer use it after.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    flag = value;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

template <std::size_t count>
void addTo(sigset_t& set, const std::array<int, count>& signals)
{
    for (const int signal : signals) {
        sigaddset(&set, signal);
    }
}

// Every signal that can be held, for the fatal group: one that would end the run waits until
// the names of ours are gone or have taken their place.
sigset_t block(signal_group group)
{
    sigset_t set{};
    if (group == signal_group::fatal) {
        sigfillset(&set);
    } else {
        sigemptyset(&set);
        addTo(set, jobControlSignals);
    }
    sigset_t before{};
    sigprocmask(SIG_BLOCK, &set, &before);
    return before;
}

// One call to set the handler and learn what was there; a second only to put SIG_IGN back, with
// the signal held so that none is taken in between.
struct sigaction setUnlessIgnored(int signal, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    // One handler at a time: none of them interrupts another.
    sigfillset(&action.sa_mask);
    struct sigaction before {};
    sigaction(signal, &action, &before);
    if (before.sa_handler == SIG_IGN) {
        sigaction(signal, &before, nullptr);
    }
    return before;
}

// Puts things right, then dies of the same signal, so that the parent sees why it ended.
extern "C" void onFatalSignal(int signal)
{
    for (const cleanup& entry : cleanups) {
        if (entry.armed == removing) {
            removeIfStill(entry.folder, entry.name, entry.file);
        } else if (entry.armed == calling) {
            entry.run();
        }
    }
    // SA_RESETHAND has put the default action back; held while this runs, so taken on return.
    static_cast<void>(raise(signal));
}

void setFatalHandlers()
{
    fatalHandlersSet = true;
    for (const int signal : fatalSignals) {
        setUnlessIgnored(signal, onFatalSignal, static_cast<int>(SA_RESETHAND));
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        setUnlessIgnored(signal, onFatalSignal, static_cast<int>(SA_RESETHAND));
    }
}

// Set the first time a clean-up is, with the signals held meanwhile so that none is taken while
// only some are set. Holding signals alone needs no handler: a held signal is taken only once
// they are let through again, and a name that lives only while they are held is gone by then.
void needFatalHandlers()
{
    if (!fatalHandlersSet) {
        const signals_held held(signal_group::fatal);
        setFatalHandlers();
    }
}

}  // namespace

// Held rather than ignored: one call for both, and a held signal is never taken, as an ignored
// one is not; a program the run started would not inherit the action, only the mask.
void setUpSignals()
{
    sigset_t held{};
    sigemptyset(&held);
    sigaddset(&held, SIGPIPE);
    sigaddset(&held, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

int removeIfStill(int folder, const char* name, const struct stat& file)
{
    struct stat now {};
    // A look that fails is no sign that the name holds another file.
    if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (now.st_dev != file.st_dev || now.st_ino != file.st_ino) {
        return 0;
    }
    return unlinkat(folder, name, 0) == 0 ? 0 : errno;
}

fatal_cleanup::fatal_cleanup()
{
    while (slot < cleanups.size() && cleanups.at(slot).taken) {
        ++slot;
    }
    if (slot == cleanups.size()) {
        std::abort();  // more at once than a run ever has
    }
    cleanups.at(slot).taken = true;
}

fatal_cleanup::~fatal_cleanup()
{
    clear();
    cleanups.at(slot).taken = false;
}

void fatal_cleanup::removeName(int folder, const char* name, const struct stat& file)
{
    needFatalHandlers();
    cleanup& entry = cleanups.at(slot);
    clear();
    entry.name = name;
    entry.folder = folder;
    entry.file = file;
    publish(entry.armed, removing);
}

void fatal_cleanup::call(void (*run)())
{
    needFatalHandlers();
    cleanup& entry = cleanups.at(slot);
    clear();
    entry.run = run;
    publish(entry.armed, calling);
}

// Not const: it changes what a signal will do.
// NOLINTNEXTLINE(readability-make-member-function-const)
void fatal_cleanup::clear()
{
    publish(cleanups.at(slot).armed, nothing);
}

signals_held::signals_held(signal_group group) : before(block(group))
{
}

signals_held::~signals_held()
{
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

struct sigaction handleUnlessIgnored(int signal, void (*handler)(int))
{
    return setUnlessIgnored(signal, handler, 0);
}

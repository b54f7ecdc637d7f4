#include "signals_posix.hpp"
#include "signals.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends the program and that a user or a limit may send; not
// SIGKILL, which cannot be caught, nor the ones a fault raises, nor SIGPIPE and SIGXFSZ, which the
// run ignores so that a failed write is reported instead.
constexpr std::array fatalSignals{SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL};
constexpr std::array jobControlSignals{SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

// What a slot holds: written by the run while `armed` is `nothing`, read by the handler while not.
constexpr std::sig_atomic_t nothing = 0;
constexpr std::sig_atomic_t removing = 1;
constexpr std::sig_atomic_t calling = 2;

struct cleanup {
    std::array<char, PATH_MAX> name{};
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

sigset_t block(signal_group group)
{
    sigset_t set{};
    sigemptyset(&set);
    if (group == signal_group::fatal) {
        addTo(set, fatalSignals);
    } else {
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
    sigemptyset(&action.sa_mask);
    addTo(action.sa_mask, fatalSignals);
    addTo(action.sa_mask, jobControlSignals);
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
            removeIfStill(entry.folder, entry.name.data(), entry.file);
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

void setUpSignals()
{
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
}

bool removeIfStill(int folder, const char* name, const struct stat& file)
{
    struct stat now {};
    return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == file.st_dev &&
           now.st_ino == file.st_ino && unlinkat(folder, name, 0) == 0;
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
    if (std::strlen(name) < entry.name.size()) {
        std::strcpy(entry.name.data(), name);
        entry.folder = folder;
        entry.file = file;
        publish(entry.armed, removing);
    }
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

#pragma once

#include <csignal>
#include <cstddef>
#include <sys/stat.h>

// What a signal that ends the program puts right first, and holding signals back. The handlers
// for the signals that end it are set only once a run sets a clean-up. Every call
// here is made by the run itself, never from a handler, unless it says so.

// Removes `name` in the folder `folder` if it is still the file `file` (device and inode), and
// nothing else: safe to call from a signal handler. Returns the reason the look or the removal
// failed, or 0 (also where the name holds nothing, or another file).
int removeIfStill(int folder, const char* name, const struct stat& file);

// One thing that a signal ending the program does first, for as long as this lives: remove a
// name while it still holds a given file, or call a function. Set it and clear it with fatal
// signals held where it must be one step with what it stands for.
class fatal_cleanup {
public:
    fatal_cleanup();
    fatal_cleanup(const fatal_cleanup&) = delete;
    fatal_cleanup& operator=(const fatal_cleanup&) = delete;
    fatal_cleanup(fatal_cleanup&&) = delete;
    fatal_cleanup& operator=(fatal_cleanup&&) = delete;
    ~fatal_cleanup();

    // Each replaces what was set before. `name` stays the caller's, unchanged while it is set.
    void removeName(int folder, const char* name, const struct stat& file);
    // `run` must be safe to call from a signal handler.
    void call(void (*run)());
    // Nothing to do any more.
    void clear();

private:
    std::size_t slot = 0;
};

// Which signals a signals_held holds back.
enum class signal_group {
    fatal,        // every signal that can be held, so that none ends the program meanwhile
    job_control,  // those that stop it, and SIGCONT
};

// Holds back a group of signals while it lives.
class signals_held {
public:
    explicit signals_held(signal_group group);
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    signals_held(signals_held&&) = delete;
    signals_held& operator=(signals_held&&) = delete;
    ~signals_held();

    // The mask from before, to wait under, so that a held signal is taken there and nowhere else.
    [[nodiscard]] const sigset_t& waitingMask() const { return before; }

private:
    sigset_t before{};
};

// Sets `handler` for `signal`, to run with both groups held, unless the signal is ignored (as in a
// job started with nohup), which it then stays. Returns the action from before, to put back.
struct sigaction handleUnlessIgnored(int signal, void (*handler)(int));

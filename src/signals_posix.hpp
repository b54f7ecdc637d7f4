#pragma once

#include <csignal>
#include <sys/stat.h>
#include <termios.h>

// What a signal that ends or stops the program must put right first. Every call here is
// made by the run itself, never from a handler; the handlers only read what they set.

// Removes `name` in the folder `folder` if it is still the file `file` (device and inode), and
// nothing else: safe to call from a signal handler.
bool removeIfStill(int folder, const char* name, const struct stat& file);

// The files of ours that a signal ending the program removes first: a new file that has a name
// before it takes the target's place, and a target that this run created and has not yet written.
enum class cleanup_slot { new_file, created_target };

// While `name` in `folder` is the file `file` of ours: a signal that ends the program removes it.
void removeOnFatalSignal(cleanup_slot slot, int folder, const char* name, const struct stat& file);
void keepOnFatalSignal(cleanup_slot slot);

// Which signals a signals_held holds back.
enum class signal_group {
    fatal,  // those that end the program: creating or renaming a file and telling the handlers
            // about it then happen as one step
    stops,  // those that stop it: the terminal and what the handlers know of it then change as
            // one step, and no stop falls between two such steps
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

// Whether the terminal `fd` is ours to change: the program is its foreground job, or it is not
// the controlling terminal of our session (tcgetpgrp says ENOTTY). The handlers ask it too.
bool terminalIsOurs(int fd);

// Sets `mode` on the terminal `fd`, again when a signal interrupts it. The handlers use it too.
bool setTerminalMode(int fd, const termios& mode);

// The wait sets its own mode on the terminal `fd`, which it found in `found`. From now on,
// while the terminal is ours, a signal that ends the program gives it `found` back first, and
// one that stops it gives it `found` back while stopped; terminalGivenBack() then says so until
// the next holdTerminal(). Giving back also discards any input not read yet. A continue signal
// interrupts the wait, so that it can see whose the terminal is now.
void holdTerminal(int fd, const termios& found);
bool terminalGivenBack();
// Gives `found` back unless a stop already did or the terminal is not ours, and forgets it.
void releaseTerminal();

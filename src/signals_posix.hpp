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

// Holds back the signals that end the program while it lives, so that creating or renaming
// a file and telling the handlers about it happen as one step.
class fatal_signals_held {
public:
    fatal_signals_held();
    fatal_signals_held(const fatal_signals_held&) = delete;
    fatal_signals_held& operator=(const fatal_signals_held&) = delete;
    fatal_signals_held(fatal_signals_held&&) = delete;
    fatal_signals_held& operator=(fatal_signals_held&&) = delete;
    ~fatal_signals_held();

private:
    sigset_t before{};
};

// Whether the terminal `fd` is ours to change: the program is its foreground job, or it is not
// the controlling terminal of our session (tcgetpgrp says ENOTTY). The handlers ask it too.
bool terminalIsOurs(int fd);

// Sets `mode` on the terminal `fd`, again when a signal interrupts it. The handlers use it too.
bool setTerminalMode(int fd, const termios& mode);

// Holds back the signals that stop the program while it lives, so that the terminal and what
// the handlers know of it change as one step and no stop falls between two such steps.
class stop_signals_held {
public:
    stop_signals_held();
    stop_signals_held(const stop_signals_held&) = delete;
    stop_signals_held& operator=(const stop_signals_held&) = delete;
    stop_signals_held(stop_signals_held&&) = delete;
    stop_signals_held& operator=(stop_signals_held&&) = delete;
    ~stop_signals_held();

    // The mask to wait under, so that a stop is taken there and nowhere else.
    [[nodiscard]] const sigset_t& waitingMask() const { return before; }

private:
    sigset_t before{};
};

// The wait sets its own mode on the terminal `fd`, which it found in `found`. From now on,
// while the terminal is ours, a signal that ends the program gives it `found` back first, and
// one that stops it gives it `found` back while stopped; terminalGivenBack() then says so until
// the next holdTerminal(). Giving back also discards any input not read yet. A continue signal
// interrupts the wait, so that it can see whose the terminal is now.
void holdTerminal(int fd, const termios& found);
bool terminalGivenBack();
// Gives `found` back unless a stop already did or the terminal is not ours, and forgets it.
void releaseTerminal();

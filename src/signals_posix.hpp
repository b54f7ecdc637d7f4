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

// While the terminal `fd` is in the mode `raw` and was in `saved`: a signal that ends the
// program restores `saved` before it dies; a signal that stops it restores `saved` while it is
// stopped, and `raw` once it continues.
void holdTerminal(int fd, const termios& saved, const termios& raw);
void releaseTerminal();

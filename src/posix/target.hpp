#pragma once

#include "posix/descriptor.hpp"
#include "replace_steps.hpp"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>

// Where a file is named: its folder and its name there.
struct location {
    descriptor opened;           // the folder, where it is not the working folder
    int folder = AT_FDCWD;       // what the calls take
    std::filesystem::path path;  // the folder, to name a file of ours in a line
    std::string name;
    bool takesNewNames = true;  // false in an append-only or immutable folder
};

// The file that a shell's `>` would write, reached as the shell reaches it: the kernel follows
// the links and decides whether it may be written, protected links, files and FIFOs in sticky
// folders included. Never blocks on a FIFO: without a reader that is a failure.
class reached_target {
public:
    // Reaches `target`, after letting go of the file reached before. Where a look finds nothing
    // it creates nothing; where it found something, that is opened as `>` opens it, with O_CREAT,
    // so a file removed in between is made again, and an open that meets no file where the look
    // found one that was no link counts as nothing there. `beforeOpening` is called between the two.
    step_result reach(const std::filesystem::path& target, const std::function<void()>& beforeOpening = {});
    void release();

    // Whether a file was there; `status()` and `fd()` are its own.
    [[nodiscard]] bool isThere() const { return fd_.valid(); }
    [[nodiscard]] const struct stat& status() const { return status_; }
    [[nodiscard]] int fd() const { return fd_.get(); }

    // The folder and name that hold the file that was reached, or where there was none the
    // target's own; nothing where no name is known to hold it.
    [[nodiscard]] std::optional<location> find() const;

    // Writes the text into the file that was reached, or into one created as `>` creates it,
    // and closes it, the close checked. A text that reaches no name, because the file lost its
    // last name meanwhile and nothing took it, is `gone`.
    step_result writeInPlace(const text_writer& write);

private:
    std::filesystem::path path;
    descriptor fd_;
    struct stat status_ {};
    bool named = false;  // the target's own name, no link, held it a moment before it was opened
};

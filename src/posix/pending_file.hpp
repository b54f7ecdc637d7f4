#pragma once

#include "posix/descriptor.hpp"
#include "posix/interrupts.hpp"
#include "posix/target.hpp"
#include "replace_file.hpp"
#include "replace_steps.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

// How a pending file is named while it is written.
enum class temporary_name {
    none_where_supported,  // unnamed until complete (O_TMPFILE), else as `always`
    always,                // a name of its own beside the target from the start
};

// The new text of one target, in a file of its own in the target's folder, until it takes the
// target's place. Its states, in order:
// - open: made and being written. Unnamed where the system can make such a file, so that
//   nothing is left even after a kill; else under a name of ours, <target>.<pid>.<n>.tmp, which
//   a signal that ends the run removes first.
// - closed: complete, closed without a failure and under a name of ours. An unnamed file gets
//   its name here, with every signal held until it has taken the place or is gone again, so no
//   signal handler is needed for it.
// - placed: it is the target now, and nothing of it is ours any more.
// - removed, or forgotten: let go of in any earlier state, its name removed, or kept where a
//   removal failed and the caller named it elsewhere.
// A name of ours is removed only while it still holds this file; the target's name never is.
class pending_file {
public:
    explicit pending_file(temporary_name chosen) : naming(chosen) {}
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    pending_file(pending_file&&) = delete;
    pending_file& operator=(pending_file&&) = delete;
    ~pending_file() { static_cast<void>(remove()); }

    // Makes it in `in`, with `permissions` (which a named file gets only once it is complete,
    // unless `shareable`: as a plain create makes it, with no old file to keep).
    step_result make(location in, mode_t permissions, bool shareable);
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const struct stat& status() const { return self; }

    [[nodiscard]] step_result fill(const text_writer& write) const;
    step_result close();
    // Puts it at the target's name while that name still holds `old` and no other name does, or
    // where `old` is null (nothing was there when the target was reached) while the name is
    // still empty. Over `old` the two names are exchanged, and the old file is removed only where
    // the name of ours then holds it: a file that came to the target's name is put back, never
    // replaced. A kill before the removal leaves the old file under the name of ours. A file
    // moved onto the name of ours is seen by a look just before the exchange; one moved there in
    // the moment after that look would take the target's name, and the new text would be lost.
    // Without `exchange` (no lock on the file kept other runs away), or where the file system
    // cannot exchange names, a plain rename replaces a file that comes to the target's name after
    // the look. Signals are held from the look on.
    step_result place(const struct stat* old, bool exchange);
    // Closes it and removes its name, one try; a name that cannot be removed stays ours.
    step_result remove();
    // Lets go of it without removing its name, which it returns (empty where it has none).
    std::filesystem::path forget();
    // Lets go of it, and adds to `result` a name of ours that it could not remove.
    void finish(replace_result& result);

private:
    bool makeNamed(const std::string& candidate, mode_t mode);
    bool nameUnnamed();
    step_result checkExchanged(const struct stat& old);
    step_result takeEmptyName();

    temporary_name naming;
    location where;
    std::string stem;  // of the names of ours, the target's name shortened where it must be
    descriptor fd_;
    struct stat self {};
    std::string name;                            // of ours, empty while there is none
    std::optional<fatal_cleanup> onFatalSignal;  // for a name outside a window of held signals
    std::optional<signals_held> held;
};

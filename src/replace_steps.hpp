#pragma once

#include "replace_file.hpp"
#include "retry_budget.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <system_error>

using text_writer = std::function<void(std::ostream&)>;

// What a failed step met, in words both platforms share. Each platform sorts its own codes into
// these; only replace_file.cpp decides what follows from them.
enum class failure_kind {
    none,
    no_room,       // no space or quota for a second copy
    refused,       // the folder or file system will not make, name or move a file of ours there
    elsewhere,     // the target is a mount point, or on another file system or drive
    target_held,   // another program holds the target open against the move, which no wait changes
    pending_held,  // another program holds the pending file open for a while, as a scanner does
    cannot_keep,   // a new file would not be what the user sees (other links, a device, an
                   // owner, attribute or flag it cannot take)
    moved,         // the target's name no longer holds the file that was reached
    taken,         // a file took the target's name, which held none when it was reached, or the
                   // name of ours from the pending file
    gone,          // nothing is at the name any more: the file written in place lost its last
                   // name, or the pending file was taken away before it could be removed
    failed,        // anything else: an I/O error, a limit on the size of files
};

struct step_result {
    failure_kind kind = failure_kind::none;
    std::error_code reason;  // the system's words for it, where it gave any

    explicit operator bool() const { return kind != failure_kind::none; }
};

// The primitives of one replace on one platform, with the same meanings on every platform.
// Each is one try, and reports what it met; the policy decides what follows, what is tried again
// and what the result says. It takes them in this order, each only after the ones before it
// succeeded, and may start again at reach once the pending file is removed or forgotten.
class replace_steps {
public:
    replace_steps() = default;
    replace_steps(const replace_steps&) = delete;
    replace_steps& operator=(const replace_steps&) = delete;
    replace_steps(replace_steps&&) = delete;
    replace_steps& operator=(replace_steps&&) = delete;
    virtual ~replace_steps() = default;

    // Reaches the target as `>` would and refuses what `>` refuses, after letting go of the
    // target reached before. Where a look finds nothing there it creates nothing, and the pending
    // file becomes the target. Where it found a file, POSIX opens it as `>` does, with O_CREAT,
    // so a file removed between the look and the open is made again; Windows then finds none.
    virtual step_result reach(const std::filesystem::path& target) = 0;
    // Whether a file was there when the target was reached.
    [[nodiscard]] virtual bool reachedAFile() const = 0;
    // A pending file beside the target, for the new text.
    virtual step_result makePending() = 0;
    // Gives the pending file the old file's identity; nothing to do where there was none.
    virtual step_result takeIdentity() = 0;
    // Writes the text into the pending file, which keeps the identity it was given (on POSIX
    // the setuid and setgid bits, which a write clears, are set again after the text).
    virtual step_result fill(const text_writer& write) = 0;
    // Closes the pending file; a failure there is a failure of the write.
    virtual step_result closePending() = 0;
    // Puts the closed pending file in the target's place, in one step.
    virtual step_result place() = 0;
    // Removes the pending file, closing it first; nothing to do where none is ours. On a failure
    // it stays ours, to be tried again or forgotten; `gone` where nothing was at its name any more.
    virtual step_result removePending() = 0;
    // Lets go of the pending file without removing it, and returns the name it stays under
    // (empty where none is ours): it is no longer ours to remove.
    virtual std::filesystem::path forgetPending() = 0;
    // What a run that is ended from outside before its result is reported must still say: where
    // the new text is kept, that it was lost, or a name of ours not removed. Each call replaces
    // the one before. On Windows a console event prints it; on POSIX nothing, as a signal's
    // clean-up only removes names.
    virtual void sayOnEnd(const replace_result& soFar) = 0;
    // Writes the text into the file that was reached (one made as `>` makes it where there was
    // none) and closes it, the close checked. The pending file is removed or forgotten before.
    virtual step_result writeInPlace(const text_writer& write) = 0;
    // Lets go of what the replace still holds, and adds to `result` a name of ours that it
    // could not remove.
    virtual void finish(replace_result& result) = 0;
};

// The steps of this platform.
std::unique_ptr<replace_steps> platformSteps();

// The replace, as replaceFileWithResult, through the given steps (tests pass ones set up their
// way), its pauses out of `run`.
replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write,
                              run_budget& run);
// As above, for a run that replaces this file alone.
replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write);

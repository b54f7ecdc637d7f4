#pragma once

#include "replace_file.hpp"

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
    no_room,      // no space or quota for a second copy
    refused,      // the folder or file system will not make, name or move a file of ours there
    busy,         // a mount point, another file system, or a file held open by another program
    cannot_keep,  // a new file would not be what the user sees (other links, a device, an
                  // owner, attribute or flag it cannot take)
    moved,        // the target's name no longer holds the file that was reached
    taken,        // a file took the target's name, which held none when it was reached
    gone,         // the text went into a file that lost its last name, and nothing is at the name
    failed,       // anything else: an I/O error, a limit on the size of files
};

struct step_result {
    failure_kind kind = failure_kind::none;
    std::error_code reason;  // the system's words for it, where it gave any

    explicit operator bool() const { return kind != failure_kind::none; }
};

// The primitives of one replace on one platform, with the same meanings on every platform.
// The policy takes them in this order, each only after the ones before it succeeded, and may
// start again at reach, which first lets go of everything the attempt before held.
class replace_steps {
public:
    replace_steps() = default;
    replace_steps(const replace_steps&) = delete;
    replace_steps& operator=(const replace_steps&) = delete;
    replace_steps(replace_steps&&) = delete;
    replace_steps& operator=(replace_steps&&) = delete;
    virtual ~replace_steps() = default;

    // Reaches the target as `>` would and refuses what `>` refuses. Creates nothing: where no
    // file is there, the pending file becomes the target.
    virtual step_result reach(const std::filesystem::path& target) = 0;
    // Whether a file was there when the target was reached.
    [[nodiscard]] virtual bool reachedAFile() const = 0;
    // A pending file beside the target, for the new text.
    virtual step_result makePending() = 0;
    // Gives the pending file the old file's identity; nothing to do where there was none.
    virtual step_result takeIdentity() = 0;
    // Writes the text into the pending file, which keeps the identity it was given.
    virtual step_result fill(const text_writer& write) = 0;
    // Closes the pending file; a failure there is a failure of the write.
    virtual step_result closePending() = 0;
    // Puts the closed pending file in the target's place, in one step.
    virtual step_result place() = 0;
    // Lets go of the pending file, then writes the text into the file that was reached (one
    // made as `>` makes it where there was none) and closes it, the close checked.
    virtual step_result writeInPlace(const text_writer& write) = 0;
    // Lets go of what the replace still holds, and adds to `result` what it left elsewhere.
    virtual void finish(replace_result& result) = 0;
};

// The steps of this platform.
std::unique_ptr<replace_steps> platformSteps();

// The replace, as replaceFileWithResult, through the given steps (tests pass ones set up their way).
replace_result replaceThrough(replace_steps& steps, const std::filesystem::path& target, const text_writer& write);

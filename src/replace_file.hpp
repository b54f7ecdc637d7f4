#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>
#include <vector>

// Writes the text that `write` puts into the stream to `target`, in text mode, the way a
// shell's `>` would, without ever leaving half a text in the target's place.
//
// # What a replace promises
// - The target is reached as `>` reaches it, and refused where `>` is refused: opened once,
//   with the system following the links and deciding whether it may be written (on Linux the
//   protected links, files and FIFOs of sticky folders included). A file with no write
//   permission at all is refused, also for a user whose privileges would open it.
// - The new text goes into a pending file beside the file that was reached. It takes that
//   file's place in one step, once it is complete, closed without a failure and given the old
//   file's identity: owner, group, whole mode, ACL, extended attributes, inode flags, XFS
//   flags and extent-size hints, and project id (on Windows: attributes, creation time and ACL).
// - A failure is reported, and leaves the target as it was: the old text, or no file where
//   there was none (but the file that a dangling link names, which reaching it made, as `>`
//   makes it). A failure at close is a failure of the write. Nothing of ours is left beside
//   it; a name of ours that cannot be removed is named in the result.
// - Where no file was there, the new one takes the name only while it is still empty: a file
//   that another user or run put there meanwhile is reached again, as `>` would reach it.
// - A clean-up only ever removes names of the run's own, never the target's name, so a failed
//   run cannot remove what another run put there.
// - A file that comes to the target's name or to the pending file's before the new file takes
//   the place is never replaced nor removed, where the file system can exchange two names (on
//   Linux, renameat2's RENAME_EXCHANGE) and no program but another run holds a lock on the old
//   file. Elsewhere one that comes between the last look and the rename is replaced, as a rename
//   over the name would replace it; so is one moved onto the pending file's name in the moment
//   between the look at it and the exchange.
//
// # When it writes in place instead
// Where the new file cannot be what the user sees or cannot take the place, and the file that
// was reached can still be written, the text goes into that file itself, as `>` would: other
// hard links, a FIFO or a device, an identity the new file cannot take, a folder that takes no
// new file from this user or keeps every name, a mount point or another file system or drive, a
// name that no longer holds the file that was reached or that got a second link, a target held
// open by another program against the move, a new file held by another program past the waits
// (see retry_budget.hpp), no room for a second copy beside an old file, and a name that other
// runs keep taking or removing, after three attempts. Then a failed write
// can leave the file partly written, as after `>`. A text that went into a file which lost its
// last name meanwhile, with nothing at the name now, is written again from the start.
//
// # What it does not promise
// - No sync: after a power cut, a file system that does not order data before a rename can
//   show an empty file, as after `>`.
// - Extended attributes that the user cannot see (trusted.* without CAP_SYS_ADMIN) cannot be
//   carried over, nor those that /etc/xattr.conf names to be skipped, as cp and mv skip them;
//   a file capability goes with the write, as it does after `>`.
// - A kill that cannot be caught (SIGKILL, TerminateProcess) or a power cut in the short window
//   where the pending file has a name of ours can leave it behind, or, once the names were
//   exchanged, the old file under that name; see the platform headers.
//
// `write` may be called more than once (a text written in place after the pending file was
// filled), so it must write the same text each time.

// A name of the run's own that a clean-up could not remove, and why.
struct unremoved_name {
    std::filesystem::path name;
    std::error_code reason;
};

// How a replace ended, and what it left under another name than the target's.
struct replace_result {
    // A plain reason is a result that left nothing elsewhere.
    // cppcheck-suppress noExplicitConstructor
    replace_result(std::error_code failure = {}) : reason(failure) {}

    std::error_code reason;        // of the failure, empty on success
    std::filesystem::path keptIn;  // the new text, in a file of ours
    std::filesystem::path oldIn;   // the old text, where it is not under the target's name
    bool lost = false;             // the new text is gone
    std::vector<unremoved_name> notRemoved;
};

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write);

// As replaceFile, with everything that the failure lines need.
replace_result replaceFileWithResult(const std::filesystem::path& target,
                                     const std::function<void(std::ostream&)>& write);

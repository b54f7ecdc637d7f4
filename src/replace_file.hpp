#pragma once

#include "write_failure.hpp"

#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>

// Gives `target` the text that `write` puts into the stream, in text mode, and returns the
// reason of the first failure (empty on success). `write` may be called more than once (a
// fallback after a new file was written writes again in place), so it must write the same text
// each time. What a replace promises:
// - The target is reached as a shell's `>` reaches it: opened once, with the system following
//   the links and deciding whether it may be written (on Linux the protected links, files and
//   FIFOs of sticky folders included). A dangling link creates the file it names. A FIFO without
//   a reader is a failure, never a wait; a file that another process holds a lease on is waited
//   for until the lease is given up, as `>` waits. The one window left: a FIFO swapped in
//   between the open that meets the lease and the one that waits for it is waited for too.
// - The text goes to a new file beside the file that was opened, which takes its place only
//   once it is written and closed: the target never holds half a text, and on failure it is
//   left as it was and nothing of ours is left beside it. A file this run created is removed
//   again; only an exclusive create makes a file the run's own, so runs started together all
//   succeed, and none removes a file that another put there. A SIGKILL right after the create
//   can leave that file empty, as it can after `>`. The new file gets the old one's owner,
//   group, whole mode (setuid, setgid and sticky included), ACL, extended attributes and the
//   inode flags its owner may set (on Windows: attributes and ACL). Extended attributes that
//   the user cannot see (trusted.* without CAP_SYS_ADMIN) cannot be carried over, and the
//   program cannot know that they were there; a file capability goes with the first write, as
//   it does after `>`.
// - Where the new file cannot be given all of that or cannot take the place (other hard links,
//   an owner it may not take or that cannot be compared, as in a user namespace that maps
//   only some ids, a folder the user may not create files in or one that keeps every name, a
//   mount point, a FIFO or a device, a name that no longer holds the opened file, every
//   temporary name taken, no descriptor or no room left for it), the text is written into the
//   opened file itself, as `>` would: then a failed write can leave it partly written. A file
//   that loses its last name meanwhile with nothing in its place (another run that created it
//   failed and removed it) is replaced again from the start; where another file took the name,
//   that replace came after this one, as a later `>` would.
// - There is no fsync: after a power cut, a file system that does not order data before a
//   rename (ext4 mounted with noauto_da_alloc, XFS) can show an empty file, as after `>`.
// - A new file has a name of its own, <name>.<pid>.<n>.tmp (the name shortened where the whole
//   would be too long), only while it takes the target's place; where the system cannot make
//   an unnamed file, while it is written too. A signal that ends the program removes it first,
//   so only SIGKILL or a power cut in that window leaves one; no run reuses it, and it may be
//   deleted. The window is short, but where dozens of runs share one folder, naming waits for
//   the folder and most kills then land in it.
std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write);

// As replaceFile, with where a failure left a text under a name of ours, for the failure line.
// Only Windows ever leaves one: where a scanner holds the new file past every retry, or a
// rename fails after Windows has moved the old file away.
replace_result replaceFileWithResult(const std::filesystem::path& target,
                                     const std::function<void(std::ostream&)>& write);

#pragma once

#include "replace_steps.hpp"

#include <sys/stat.h>

// Gives the new file open as `fresh` (whose status is `freshStatus`) everything that makes the
// old file open as `old` what the user made of it: owner and group, ACL and extended attributes,
// the inode flags its owner may set, XFS flags, extent-size hints and project id, and last the
// whole mode, setuid, setgid and sticky included. Before the text: a file capability goes with
// the write, as it does after `>`, and a flag such as no-copy-on-write holds only while a file is
// empty. cannot_keep, with the call's reason where one failed, where any of it cannot be had, or
// where the owners cannot be compared (a user namespace that maps only some ids).
step_result carryIdentity(int old, const struct stat& oldStatus, int fresh, const struct stat& freshStatus);

// Sets again the setuid and setgid bits that a write by a user without CAP_FSETID clears: after
// the text. cannot_keep where they cannot be had.
step_result keepSetIds(int fresh, const struct stat& oldStatus);

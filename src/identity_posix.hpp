#pragma once

#include <sys/stat.h>

// Gives the new file open as `fresh` (whose status is `freshStatus`, its text already written)
// everything that makes the old file open as `old` what the user made of it: owner and group,
// ACL and extended attributes, the inode flags its owner may set, the project id, and last the
// whole mode, setuid, setgid and sticky included. False where any of it cannot be had, or where
// the owners cannot be compared (a user namespace that maps only some ids).
bool carryIdentity(int old, const struct stat& oldStatus, int fresh, const struct stat& freshStatus);

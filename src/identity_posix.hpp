#pragma once

#include <sys/stat.h>

// Gives the new file open as `fresh` (whose status is `freshStatus`) everything that makes the old file open as `old`
// what the user made of it: owner and group, ACL and extended attributes, the inode flags its owner may set, the
// project id, and last the whole mode, setuid, setgid and sticky included. Before the text: a file capability goes with
// the write, as it does after `>`, and a flag such as no-copy-on-write holds only while a file
// is empty. False where any of it cannot be had, or where
// the owners cannot be compared (a user namespace that maps only some ids).
bool carryIdentity(int old, const struct stat& oldStatus, int fresh, const struct stat& freshStatus);

// Sets again the setuid and setgid bits that a write by a user without CAP_FSETID clears: after
// the text. False where they cannot be had.
bool keepSetIds(int fresh, const struct stat& oldStatus);

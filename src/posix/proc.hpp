#pragma once

#include <sys/stat.h>

// What one look at /proc/self/ns/user tells, asked once a run: whether /proc is there to name
// an unnamed file by its descriptor, and whether the run is in the first user namespace, which
// maps every id to itself (the kernel gives that namespace a fixed inode number).
struct proc_view {
    bool mounted = false;
    bool firstUserNamespace = false;
};

inline const proc_view& procView()
{
    static const proc_view view = [] {
        constexpr ino_t firstUserNamespace = 0xEFFFFFFDU;
        struct stat space {};
        proc_view seen;
        seen.mounted = stat("/proc/self/ns/user", &space) == 0;
        seen.firstUserNamespace = seen.mounted && space.st_ino == firstUserNamespace;
        return seen;
    }();
    return view;
}

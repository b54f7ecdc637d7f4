#pragma once

#include "replace_steps.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

// A file descriptor that is closed with it.
class descriptor {
public:
    explicit descriptor(int fd = -1) : value(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&& other) noexcept : value(std::exchange(other.value, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept
    {
        std::swap(value, other.value);
        return *this;
    }
    ~descriptor()
    {
        if (value >= 0) {
            close(value);
        }
    }

    [[nodiscard]] int get() const { return value; }
    [[nodiscard]] bool valid() const { return value >= 0; }
    // Closes it now, for the caller to see whether that worked.
    int closeNow() { return close(std::exchange(value, -1)); }

private:
    int value;
};

inline std::error_code lastError()
{
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

inline bool sameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A failed call's reason in the words that the replace's policy decides on.
inline step_result failureOf(std::error_code reason)
{
    const auto kind = [&reason] {
        switch (reason.value()) {
        case ENOSPC:
        case EDQUOT:
            return failure_kind::no_room;
        // The folder takes no new file from this user, every name a run may use is taken (as
        // another user sharing the folder can arrange), or the run may open no more files.
        case EACCES:
        case EPERM:
        case EROFS:
        case EEXIST:
        case EMFILE:
        case ENFILE:
            return failure_kind::refused;
        case EBUSY:
        case EXDEV:
            return failure_kind::elsewhere;
        default:
            return failure_kind::failed;
        }
    };
    return {reason.category() == std::generic_category() ? kind() : failure_kind::failed, reason};
}

inline step_result lastFailure()
{
    return failureOf(lastError());
}

#pragma once

#include <filesystem>
#include <string>

// Names tried for one pending file: a name that is there already (left by a run that was killed,
// or planted by another user) is passed over, never reused.
inline constexpr int pendingNameTries = 100;

// What follows the target's name in the name that process `pid` gives its new text at its try
// `attempt`: <target>.<pid>.<attempt>.tmp.
inline std::string pendingSuffix(unsigned long pid, int attempt)
{
    return '.' + std::to_string(pid) + '.' + std::to_string(attempt) + ".tmp";
}

inline std::filesystem::path pendingFileName(std::filesystem::path target, unsigned long pid, int attempt)
{
    target += pendingSuffix(pid, attempt);
    return target;
}

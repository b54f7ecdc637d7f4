#pragma once

#include <filesystem>
#include <string>

// Names tried for one pending file: a name that is there already (left by a run that was killed,
// or planted by another user) is passed over, never reused.
inline constexpr int pendingNameTries = 100;

// The name that process `pid` gives the new text of `target` at its try `attempt`:
// <target>.<pid>.<attempt>.tmp.
inline std::filesystem::path pendingFileName(std::filesystem::path target, unsigned long pid, int attempt)
{
    target += '.' + std::to_string(pid) + '.' + std::to_string(attempt) + ".tmp";
    return target;
}

#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>

// How a replace names the new file while it writes it (see replace_file.hpp for the rest).
enum class temporary_name {
    none_where_supported,  // unnamed until complete (O_TMPFILE), else as `always`
    always,                // a name of its own beside the target, removed on failure and on fatal signals
};

// Where a test may act between two steps of a replace, as another process could.
struct replace_hooks {
    // The exclusive create found something at the target's name: called before it is opened.
    std::function<void()> beforeOpeningWhatIsThere;
    // The target was opened: called before the new file's place is found.
    std::function<void()> afterOpening;
};

std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write,
                            temporary_name naming, const replace_hooks& hooks = {});

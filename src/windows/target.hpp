#pragma once

#include "replace_steps.hpp"

#include <filesystem>
#include <windows.h>

// What a look at the target found there.
struct target_file {
    bool exists = false;
    bool device = false;
    bool link = false;      // a symbolic link to a file
    bool dangling = false;  // a link that names no file, which cannot be opened
    DWORD attributes = 0;
    DWORD links = 0;
    FILETIME created{};
};

// The file that cmd's `>` would write, reached as cmd reaches it: opened for writing once, and
// refused where that open is refused, with the same reason.
class reached_target {
public:
    reached_target() = default;
    reached_target(const reached_target&) = delete;
    reached_target& operator=(const reached_target&) = delete;
    reached_target(reached_target&&) = delete;
    reached_target& operator=(reached_target&&) = delete;
    ~reached_target() { release(); }

    // Reaches `target`, after letting go of the file reached before. Creates nothing: a name
    // that holds nothing stays so.
    step_result reach(const std::filesystem::path& target);
    void release();

    // Whether a file or a device was there.
    [[nodiscard]] bool isThere() const { return device || found_.exists; }
    [[nodiscard]] bool isDevice() const { return device; }
    // What was found there is not a folder.
    [[nodiscard]] bool isFile() const { return found_.exists && (found_.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0; }
    [[nodiscard]] const target_file& found() const { return found_; }
    [[nodiscard]] const std::filesystem::path& given() const { return given_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Where a move over the target was stopped by a file held open by another program: whether
    // that is the target itself (target_held, or refused where it cannot be removed), else none.
    [[nodiscard]] failure_kind heldAgainstTheMove() const;

    // Writes the text into the file that was reached, or into one created as `>` creates it,
    // and closes it, the close checked.
    step_result writeInPlace(const text_writer& write);

private:
    step_result openForWriting();
    void keepTheNamesCase();

    std::filesystem::path given_;  // the target as the caller named it
    std::filesystem::path path_;   // the whole path of it
    target_file found_;
    HANDLE reached = INVALID_HANDLE_VALUE;  // the target, open for writing
    bool device = false;
};

#pragma once

#include "replace_steps.hpp"
#include "windows/target.hpp"

#include <filesystem>
#include <windows.h>

// Which entries a DACL has: set on the file itself, inherited from its folder.
struct dacl_entries {
    bool setHere = false;
    bool inherited = false;
};
dacl_entries entriesOf(const ACL* dacl);
// Whether a new file is given the old one's DACL: protected, or with entries of its own (under
// Wine, beside inherited ones).
bool daclIsCarried(bool isProtected, bool setHere, bool inherited, bool wine);

// A file's owner and DACL, as the system hands them out.
class file_security {
public:
    file_security() = default;
    file_security(const file_security&) = delete;
    file_security& operator=(const file_security&) = delete;
    file_security(file_security&&) = delete;
    file_security& operator=(file_security&&) = delete;
    ~file_security() { LocalFree(descriptor); }

    DWORD read(const std::filesystem::path& file);
    // Whether `file` has this owner.
    [[nodiscard]] bool sameOwnerAs(HANDLE file) const;
    // Gives `file` this DACL where it is set on the file itself: a new file inherits the rest.
    [[nodiscard]] DWORD giveTo(HANDLE file) const;

private:
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
};

// Makes the new file, open as `fresh`, compressed where the old one's attributes say it is:
// cannot_keep where it cannot be.
step_result carryCompression(HANDLE fresh, DWORD oldAttributes);

// What a new file takes over from the old one: its attributes, compression, creation time,
// owner and the DACL set on it (encryption comes with its create). An old file with named streams has more than a new
// file would carry.
class file_identity {
public:
    // Reads the owner and DACL of the old file at `file`: cannot_keep where they cannot be read,
    // or where it has named streams.
    step_result read(const std::filesystem::path& file);
    // Gives the new file, open as `fresh`, the identity of the old one, which `old` describes.
    [[nodiscard]] step_result giveTo(HANDLE fresh, const target_file& old) const;

private:
    file_security security;
};

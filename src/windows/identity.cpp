#include "windows/identity.hpp"

#include "windows/failure_words.hpp"
#include "windows/handle.hpp"
#include "windows/wine.hpp"

#include <accctrl.h>
#include <aclapi.h>
#include <string_view>

namespace {

// The attributes a new file takes over from the old one (a hidden or system one is refused).
constexpr DWORD carriedAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Whether a file holds named streams besides its data, which a new file would not carry. A file
// system without streams has none.
bool hasNamedStreams(const std::filesystem::path& file)
{
    WIN32_FIND_STREAM_DATA stream{};
    const HANDLE search = FindFirstStreamW(file.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool named = false;
    do {
        named = std::wstring_view(stream.cStreamName) != L"::$DATA";
    } while (!named && FindNextStreamW(search, &stream) != 0);
    FindClose(search);
    return named;
}

}  // namespace

DWORD file_security::read(const std::filesystem::path& file)
{
    LocalFree(descriptor);
    descriptor = nullptr;
    return GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &descriptor);
}

bool file_security::sameOwnerAs(HANDLE file) const
{
    PSID its = nullptr;
    PSECURITY_DESCRIPTOR itsDescriptor = nullptr;
    const bool same = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &its, nullptr, nullptr, nullptr,
                                      &itsDescriptor) == ERROR_SUCCESS &&
                      EqualSid(owner, its) != 0;
    LocalFree(itsDescriptor);
    return same;
}

DWORD file_security::giveTo(HANDLE file) const
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) {
        return GetLastError();
    }
    const bool isProtected = (control & SE_DACL_PROTECTED) != 0;
    const dacl_entries entries = entriesOf(dacl);
    if (!daclIsCarried(isProtected, entries.setHere, entries.inherited, underWine())) {
        return ERROR_SUCCESS;
    }
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                               : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
}

// A new file inherits the rest. Under Wine a DACL of explicit entries alone is the one that
// Wine makes up from the Unix mode, and setting it would change that mode; on Windows it is the
// file's own grants.
bool daclIsCarried(bool isProtected, bool setHere, bool inherited, bool wine)
{
    return isProtected || (setHere && (inherited || !wine));
}

dacl_entries entriesOf(const ACL* dacl)
{
    dacl_entries entries;
    if (dacl == nullptr) {
        return entries;
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (GetAce(const_cast<ACL*>(dacl), index, &entry) != 0) {
            const bool fromAbove = (static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) != 0;
            entries.inherited = entries.inherited || fromAbove;
            entries.setHere = entries.setHere || !fromAbove;
        }
    }
    return entries;
}

step_result file_identity::read(const std::filesystem::path& file)
{
    if (const DWORD code = security.read(file); code != ERROR_SUCCESS) {
        return failure(failure_kind::cannot_keep, windowsError(code));
    }
    if (hasNamedStreams(file)) {
        return failure(failure_kind::cannot_keep, {});
    }
    return {};
}

// A compressed old file makes the new one compressed, on its own handle (FSCTL_SET_COMPRESSION
// needs reading and writing); a file system that cannot do that refuses it.
step_result carryCompression(HANDLE fresh, DWORD oldAttributes)
{
    if ((oldAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
        return {};
    }
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (DeviceIoControl(fresh, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr) == 0) {
        return failure(failure_kind::cannot_keep, lastWindowsError());
    }
    BY_HANDLE_FILE_INFORMATION made{};
    if (GetFileInformationByHandle(fresh, &made) == 0 || (made.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
        return failure(failure_kind::cannot_keep, {});
    }
    return {};
}

// On the new file's own handle, which works while it is marked for deletion, unlike its name.
step_result file_identity::giveTo(HANDLE fresh, const target_file& old) const
{
    if (const step_result compressed = carryCompression(fresh, old.attributes)) {
        return compressed;
    }
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    const DWORD carried = old.attributes & carriedAttributes;
    basic.FileAttributes = carried != 0 ? carried : FILE_ATTRIBUTE_NORMAL;
    basic.CreationTime.LowPart = old.created.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(old.created.dwHighDateTime);
    if (SetFileInformationByHandle(fresh, FileBasicInfo, &basic, sizeof basic) == 0) {
        return failure(failure_kind::cannot_keep, lastWindowsError());
    }
    // Another user's file would become ours.
    if (!security.sameOwnerAs(fresh)) {
        return failure(failure_kind::cannot_keep, {});
    }
    if (const DWORD code = security.giveTo(fresh); code != ERROR_SUCCESS) {
        return failure(failure_kind::cannot_keep, windowsError(code));
    }
    return {};
}

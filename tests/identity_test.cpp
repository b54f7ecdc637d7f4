/*
 * Runs the program over a null.txt prepared in different ways and checks that a write keeps the
 * file's mode, owner, links, ACL and attribute, or is refused with the right error. Each case gets
 * a fresh folder, where its setup runs first; the link, identity, inode and names found then are
 * the baseline for comparison after the run. A setup that returns a reason skips its case, so a
 * machine without root, ACLs or extended attributes still runs the others.
 */
#include "expected_run.hpp"
#include "run_program.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Used as user and group number alike. The ACL case spells the same number out in its text, so the
// two must change together.
constexpr unsigned nobody = 65534;
const std::string oldText = "what the user had\n";

// What a user made of a file, beyond its bytes.
struct identity {
    // The permission bits with set-user-ID, set-group-ID and sticky, without the file type.
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    unsigned links = 0;
    std::string acl;   // in the short text form; empty without one
    std::string note;  // the extended attribute user.note

    // Compares every field, so a field added here is checked at once, but shows in a failed check
    // only when operator<< prints it too.
    bool operator==(const identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const identity& id)
{
    return out << "mode " << std::oct << id.mode << std::dec << ", owner " << id.owner << ':' << id.group << ", "
               << id.links << " links, acl \"" << id.acl << "\", note \"" << id.note << '"';
}

// Follows symbolic links, so it describes the file a link leads to. Where nothing can be reached,
// the result keeps its zeros and empty strings.
identity identityOf(const std::filesystem::path& file)
{
    identity id;
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) {
        return id;
    }
    id.mode = status.st_mode & 07777U;
    id.owner = status.st_uid;
    id.group = status.st_gid;
    id.links = static_cast<unsigned>(status.st_nlink);
    // 1 means entries beyond the mode bits. Both 0 and an error leave the text empty, so a file
    // system without ACLs compares equal before and after.
    if (acl_extended_file(file.c_str()) == 1) {
        acl_t acl = acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
        char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
        id.acl = text;
        // The library allocated the text as well as the ACL, and acl_free releases either.
        acl_free(text);
        acl_free(acl);
    }
    std::string note(64, '\0');
    // A missing attribute gives -1 and reads as empty, as does one longer than the 64 bytes of the
    // buffer.
    const ssize_t length = getxattr(file.c_str(), "user.note", note.data(), note.size());
    id.note = length > 0 ? note.substr(0, static_cast<std::size_t>(length)) : "";
    return id;
}

// Why the machine cannot hold a case, or empty when it can.
using setup = std::function<std::string(const temp_folder&)>;

std::string needsRoot()
{
    return geteuid() == 0 ? "" : "needs to run as root, to give a file to another user";
}

// Gives each of `paths` to `user`, in order.
std::string chownTo(std::initializer_list<std::filesystem::path> paths, unsigned user)
{
    if (!needsRoot().empty()) {
        return needsRoot();
    }
    for (const auto& path : paths) {
        // lchown changes a symbolic link itself, not the file it names.
        if (lchown(path.c_str(), user, user) != 0) {
            return std::string("chown: ") + std::strerror(errno);
        }
    }
    return "";
}

// Gives `paths` to the user the program runs as: nobody when the tests run as root, else
// they are the runner's already.
std::string giveToRunner(std::initializer_list<std::filesystem::path> paths)
{
    return geteuid() == 0 ? chownTo(paths, nobody) : "";
}

void withOldFile(const temp_folder& folder, unsigned mode)
{
    // The bytes go in before the mode, as a mode such as 0444 would keep an ordinary user from
    // opening the file to write them.
    writeBytes(folder / zeroBalanceFile, oldText);
    std::filesystem::permissions(folder / zeroBalanceFile, std::filesystem::perms(mode));
}

struct identity_case {
    const char* what;
    setup prepare;        // makes null.txt as the user had it
    bool asOtherUser;     // run as nobody, when the tests run as root
    int refusal;          // the error reported for null.txt, or 0
    bool writtenInPlace;  // the text goes into the file that is there, not a new one
    unsigned fileMask = 022;
    unsigned newMode = 0644;  // for a file that a run creates
};

// Where null.txt leads: the file that a write to it reaches.
std::filesystem::path reached(const temp_folder& folder)
{
    std::filesystem::path file = folder / zeroBalanceFile;
    // The limit ends a loop of links: with null.txt and loop.txt naming each other, eight hops
    // lead back to null.txt, which is returned though still a link.
    for (int links = 0; links < 8 && std::filesystem::is_symlink(file); ++links) {
        const auto link = std::filesystem::read_symlink(file);
        // A relative link counts from the folder that holds it, not from the working directory.
        file = link.is_absolute() ? link : file.parent_path() / link;
    }
    return file;
}

// Empty for anything but a link, so comparing before and after also shows a link replaced by a
// plain file.
std::filesystem::path linkOf(const std::filesystem::path& file)
{
    return std::filesystem::is_symlink(file) ? std::filesystem::read_symlink(file) : std::filesystem::path();
}

// Every name under `folder`, in its subfolders too, so that a stray file shows anywhere.
std::set<std::string> allEntries(const temp_folder& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        names.insert(entry.path().lexically_relative(folder.path()).string());
    }
    return names;
}

// Makes the folder but not the target, so the link dangles until the caller writes that file. The
// empty return lets a setup pass it on as success.
std::string linkTo(const temp_folder& folder, const char* target)
{
    std::filesystem::create_directory(folder / "elsewhere");
    std::filesystem::create_symlink(target, folder / zeroBalanceFile);
    return "";
}

const std::string realFile = "elsewhere/real.txt";

TEST(FileIdentity, AReplaceKeepsWhatTheUserMadeOfTheFile)
{
    const identity_case cases[] = {
        {"a read-only file",
         [](const temp_folder& f) {
             // The folder goes to the runner too, so only the file's own mode stands against the
             // write. Root would pass over that mode, hence the run as another user.
             withOldFile(f, 0444);
             return giveToRunner({f.path(), f / zeroBalanceFile});
         },
         true, EACCES, false},
        {"a private file",
         [](const temp_folder& f) {
             withOldFile(f, 0600);
             return std::string();
         },
         false, 0, false},
        {"an ACL that grants another user",
         [](const temp_folder& f) {
             withOldFile(f, 0640);
             // With a mask present, stat shows it in place of the group bits: the mode reads 0660,
             // though the owning group is granted only r--.
             acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
             const int set = acl_set_file((f / zeroBalanceFile).c_str(), ACL_TYPE_ACCESS, acl);
             acl_free(acl);
             return set == 0 ? std::string() : std::string("no ACL here: ") + std::strerror(errno);
         },
         false, 0, false},
        {"an extended attribute",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             const std::string note = "kept";
             return setxattr((f / zeroBalanceFile).c_str(), "user.note", note.data(), note.size(), 0) == 0
                        ? std::string()
                        : std::string("no extended attributes here: ") + std::strerror(errno);
         },
         false, 0, false},
        {"a file of another user",
         [](const temp_folder& f) {
             withOldFile(f, 0664);
             return chownTo({f / zeroBalanceFile}, nobody);
         },
         false, 0, false},
        {"a symbolic link to a file elsewhere",
         [](const temp_folder& f) {
             // The link comes first because linkTo also creates the folder that the real file is
             // written into.
             linkTo(f, realFile.c_str());
             writeBytes(f / realFile, oldText);
             return std::string();
         },
         false, 0, false},
        {"a dangling symbolic link", [](const temp_folder& f) { return linkTo(f, realFile.c_str()); }, false, 0, false},
        {"a loop of symbolic links",
         [](const temp_folder& f) {
             std::filesystem::create_symlink("loop.txt", f / zeroBalanceFile);
             std::filesystem::create_symlink(zeroBalanceFile, f / "loop.txt");
             return std::string();
         },
         false, ELOOP, false},
        {"a second hard link",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             // A new file put under null.txt would leave the old text under the second name, so
             // this case expects the write to go in place.
             std::filesystem::create_hard_link(f / zeroBalanceFile, f / "second name");
             return std::string();
         },
         false, 0, true},
        {"a file the user may write, in a folder they may not",
         [](const temp_folder& f) {
             withOldFile(f, 0644);
             // The accounts file must exist beforehand, and both files before the mode change,
             // because nothing can be created in a folder of mode 0555.
             writeBytes(f / accountsFile, oldText);
             std::filesystem::permissions(f.path(), std::filesystem::perms(0555));
             return giveToRunner({f / zeroBalanceFile, f / accountsFile});
         },
         true, 0, true},
        {"a new file under umask 027", [](const temp_folder&) { return std::string(); }, false, 0, false, 027, 0640},
    };
    for (const identity_case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_folder folder;
        const std::string cannot = c.prepare(folder);
        if (!cannot.empty()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << cannot << '\n';
            continue;
        }
        const auto link = linkOf(folder / zeroBalanceFile);
        const auto file = reached(folder);
        std::error_code missing;
        // With an error code, a loop of links gives false instead of throwing, so that case counts
        // as not existing.
        const bool existed = std::filesystem::exists(file, missing);
        const identity before = identityOf(file);
        struct stat old {};
        stat(file.c_str(), &old);
        // A run may add the accounts file and, where nothing was there, the file null.txt leads
        // to, such as elsewhere/real.txt for the dangling link. Any other new name fails the
        // check.
        std::set<std::string> expectedNames = allEntries(folder);
        expectedNames.insert(accountsFile);
        if (!existed && c.refusal == 0) {
            expectedNames.insert(file.lexically_relative(folder.path()).string());
        }

        const std::optional<unsigned> user = c.asOtherUser ? unprivilegedUser() : std::nullopt;
        const program_for program(user);
        run_options options;
        options.workingDirectory = folder.path();
        options.userId = user;
        options.fileMask = c.fileMask;
        const run_result result = runProgram(program.path(), options);

        EXPECT_EQ(c.refusal == 0 ? 0 : 1, result.exitStatus);
        EXPECT_EQ(expectedOutput, result.out);
        EXPECT_EQ(c.refusal == 0
                      ? std::string()
                      : "bank_accounts: cannot write \"null.txt\": " + std::string(std::strerror(c.refusal)) + "\n",
                  result.err);
        // Checked in the refused cases too: a refusal of null.txt must not cost the user the
        // accounts.
        EXPECT_EQ(expectedAccounts, readBytes(folder / accountsFile));
        EXPECT_EQ(link, linkOf(folder / zeroBalanceFile));
        EXPECT_EQ(expectedNames, allEntries(folder));
        if (c.refusal == 0) {
            EXPECT_EQ(expectedZeroBalance, readBytes(file));
        } else if (existed) {
            EXPECT_EQ(oldText, readBytes(file));
        }
        struct stat now {};
        if (existed) {
            EXPECT_EQ(before, identityOf(file));
            EXPECT_EQ(0, stat(file.c_str(), &now));
            // The same inode number means the old file is still there, written in place or left
            // alone; a different one means a new file took its name.
            EXPECT_EQ(c.writtenInPlace || c.refusal != 0, now.st_ino == old.st_ino);
        } else if (c.refusal == 0) {
            EXPECT_EQ(0, stat(file.c_str(), &now));
            // A new file starts from 0666 less the mask: 022 leaves 0644, and 027 leaves 0640.
            EXPECT_EQ(c.newMode, now.st_mode & 07777U);
        }
        // The unwritable folder is an in-place case as well, but its file has one link and so no
        // second name to read.
        if (c.writtenInPlace && old.st_nlink > 1) {
            EXPECT_EQ(expectedZeroBalance, readBytes(folder / "second name"));
        }
    }
}

}  // namespace

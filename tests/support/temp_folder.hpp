/*
 * Gives a test a scratch folder that lasts as long as its object, with helpers that read and write
 * whole files byte for byte and list a folder's names.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

// A new, empty folder under the system's temporary folder, removed with all it holds.
class temp_folder {
public:
    temp_folder()
    {
        std::random_device seed;
        std::mt19937_64 random(seed());
        const auto base = std::filesystem::temp_directory_path();
        do {
            // create_directory returns false when the name already exists, so another number is
            // drawn until the folder is really new.
            folder = base / ("bank_accounts_test_" + std::to_string(random()));
        } while (!std::filesystem::create_directory(folder));
    }
    // A copy would remove the folder while the other object still used it.
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder()
    {
        std::error_code ignored;
        // Owner rights are restored first, since a folder without them could not be emptied. The
        // error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(folder, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return folder; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return folder / name; }

private:
    std::filesystem::path folder;
};

inline std::string readBytes(const std::filesystem::path& file)
{
    // Binary mode keeps CR LF as it is; a file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// The names of everything in `folder`, sorted.
inline std::set<std::string> entries(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

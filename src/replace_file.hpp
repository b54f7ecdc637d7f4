#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>

// Gives `target` the text that `write` puts into the stream, in text mode, and returns the
// reason of the first failure (empty on success). What a replace promises:
// - The text goes to a new file beside the target, which takes the target's place only once
//   it is written and closed: the target never holds half a text, and on failure it is left
//   as it was and nothing of ours is left beside it, also when the program is killed.
// - The file that takes the place is the one the user made: a symbolic link is followed to
//   the file it names (a dangling one creates that file), and the new file gets the old one's
//   permissions, owner, ACL and extended attributes (on Windows: attributes and ACL). A new
//   file gets the permissions of a plain create.
// - A target that exists but that the user may not write is refused, as opening it would be.
// - Where the new file cannot be given all of that (other hard links, an owner it may not
//   take, a folder the user may not create files in, a device), the text is written into the
//   target itself, as opening it for writing would: then a failed write can leave it partly
//   written.
std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write);

#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <system_error>

// Gives `target` the text that `write` puts into the stream, in text mode. The text goes to
// a new file beside the target, which is renamed over it only once it is written and
// closed, so the target never holds half a text. On failure the new file is removed, the
// target is left as it was, and the reason of the first failure is returned.
std::error_code replaceFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& write);

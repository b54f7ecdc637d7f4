/*
 * Turns the outcome of a replace into the lines a user reads: the failure with where it left the
 * texts, then one line for each name that could not be removed. Paths pass through namedAsGiven,
 * which makes them UTF-8 and quoted. `what` goes in as it comes, so any quotes must already be in
 * it.
 */
#include "write_failure.hpp"

namespace {

std::string fileName(const std::filesystem::path& file)
{
    return namedAsGiven(file.filename());
}

}  // namespace

std::string failureLine(std::string_view what, const replace_result& result)
{
    std::string line = "bank_accounts: cannot write ";
    line += what;
    line += ": ";
    line += reasonWords(result.reason);
    if (!result.keptIn.empty()) {
        line += "; the new text is in " + fileName(result.keptIn);
    }
    if (result.lost) {
        line += "; the new text was lost";
    }
    if (!result.oldIn.empty()) {
        line += "; the old text is in " + fileName(result.oldIn);
    }
    return line;
}

std::string removalLine(const unremoved_name& unremoved)
{
    return "bank_accounts: cannot remove " + namedAsGiven(unremoved.name) + ": " + reasonWords(unremoved.reason);
}

std::string namedAsGiven(const std::filesystem::path& file)
{
    const std::u8string name = file.u8string();
    // The :: keeps argument-dependent lookup from considering std::quoted as well, since the
    // argument is a std::string.
    return ::quoted(std::string(name.begin(), name.end()));
}

std::string quoted(std::string_view fileName)
{
    std::string text;
    text.reserve(fileName.size() + 2);
    text += '"';
    text += fileName;
    text += '"';
    return text;
}

bool reportWriteFailure(std::FILE* err, std::string_view what, const replace_result& result)
{
    if (result.reason) {
        writeLine(err, failureLine(what, result));
    }
    for (const unremoved_name& unremoved : result.notRemoved) {
        writeLine(err, removalLine(unremoved));
    }
    // A name left behind counts even where the write itself succeeded.
    return result.reason || !result.notRemoved.empty();
}

#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

// Writes "bank_accounts: cannot write WHAT: REASON" as one line on `err` when `reason` holds
// a failure. Returns whether it did.
bool reportWriteFailure(std::ostream& err, std::string_view what, std::error_code reason);

// How a file is named in such a line: in double quotes, as it may contain blanks.
std::string quoted(std::string_view fileName);

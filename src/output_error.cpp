#include "output_error.hpp"

bool reportWriteFailure(std::ostream& err, std::string_view what, std::error_code reason)
{
    if (!reason) {
        return false;
    }
    err << "bank_accounts: cannot write " << what << ": " << reason.message() << std::endl;
    return true;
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

#pragma once

#include <cstring>
#include <string>
#include <vector>

// What a run of the program writes, line by line, with the platform's text-mode line end.

#ifdef _WIN32
inline const std::string lineEnd = "\r\n";
#else
inline const std::string lineEnd = "\n";
#endif

inline std::string lines(const std::vector<std::string>& texts)
{
    std::string bytes;
    for (const std::string& text : texts) {
        bytes += text + lineEnd;
    }
    return bytes;
}

// The start of the line that reports a failed write of `what`: a quoted file name, or
// "standard output".
inline std::string failureStart(const std::string& what)
{
    return "bank_accounts: cannot write " + what + ": ";
}

inline std::string quoted(const std::string& fileName)
{
    return '"' + fileName + '"';
}

// The whole line, with the C library's words for `error`.
inline std::string failureLine(const std::string& what, int error)
{
    return failureStart(what) + std::strerror(error) + lineEnd;
}

// The name that process `pid` gives the new text of `file` at its attempt `attempt`, as the
// manual page gives it: spelt out here, so that a change of the program's is seen.
inline std::string temporaryName(const std::string& file, unsigned long pid, int attempt)
{
    return file + '.' + std::to_string(pid) + '.' + std::to_string(attempt) + ".tmp";
}

inline const std::string accountsFile = "bank accounts.txt";
inline const std::string zeroBalanceFile = "null.txt";

inline const std::string expectedAccounts = lines({
    "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );",
    "(L12345)(Arlo Brenik)(10 20 50 )(5 );",
    "(L03456)(Medra Halvik)(10 20 500 )(100 );",
    "(L00456)(Tovel Halvik)(20 20 5 50 )(10 );",
    "(L00456)(Arlo Brenik)(20 20 5 50 )(10 );",
});

inline const std::string expectedZeroBalance = lines({"(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );"});

inline const std::string expectedOutput = lines({
    "",
    "The card holders of more than one card are: ",
    "Arlo Brenik",
    "Tovel Halvik",
    "",
    "The availability of each account is: ",
    "L23456 Tovel Halvik has 0",
    "L12345 Arlo Brenik has 75",
    "L03456 Medra Halvik has 430",
    "L00456 Tovel Halvik has 85",
    "L00456 Arlo Brenik has 85",
    "",
    "Saving info in new file null.txt...",
});

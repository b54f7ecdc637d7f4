/*
 * Derives every report from the recorded amounts, holding no state between calls. Both the balance
 * listing and the zero-balance file go through the same balance function, so they cannot disagree
 * about an account. Each function only reads the accounts and writes to the stream it is given,
 * leaving stream errors for the caller to check.
 */
#include "ledger_report.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>

double balance(const bank_account& account)
{
    // One amount after the other, each step rounded: the order is part of the result.
    const double paidIn = std::accumulate(account.commitments.begin(), account.commitments.end(), 0.0);
    // Starts from the paid-in total: 95 - 40 - 55 gives 0. An account without amounts also gives
    // 0.
    return std::accumulate(account.withdraws.begin(), account.withdraws.end(), paidIn, std::minus<>());
}

void writeAccounts(std::ostream& out, const std::vector<bank_account>& accounts)
{
    for (const bank_account& account : accounts) {
        out << account;
    }
}

void printDuplicateHolders(std::ostream& out, const std::vector<bank_account>& accounts)
{
    // Holds pointers to the accounts' own texts, so sorting moves no characters and leaves the
    // list order alone.
    std::vector<const char*> names;
    names.reserve(accounts.size());
    std::transform(accounts.begin(), accounts.end(), std::back_inserter(names),
                   [](const bank_account& account) { return account.getHolderName(); });
    const auto before = [](const char* left, const char* right) { return std::strcmp(left, right) < 0; };
    std::sort(names.begin(), names.end(), before);

    out << std::endl << "The card holders of more than one card are: " << std::endl;
    // Equal names are next to each other now: one comparison a name finds where each run ends.
    for (auto first = names.begin(); first != names.end();) {
        const auto last = std::find_if(std::next(first), names.end(),
                                       [first](const char* name) { return std::strcmp(name, *first) != 0; });
        // Sorted names Arlo, Arlo, Medra, Tovel, Tovel form runs of 2, 1 and 2, so Arlo and Tovel
        // are printed.
        if (last - first > 1) {
            out << *first << std::endl;
        }
        first = last;
    }
}

void printBalances(std::ostream& out, const std::vector<bank_account>& accounts)
{
    out << std::endl << "The availability of each account is: " << std::endl;
    for (const bank_account& account : accounts) {
        out << account.getCode() << ' ' << account.getHolderName() << " has ";
        writeAmount(out, balance(account)) << std::endl;
    }
}

void writeZeroBalanceAccounts(std::ostream& out, const std::vector<bank_account>& accounts)
{
    for (const bank_account& account : accounts) {
        // No tolerance: 0.1 + 0.2 - 0.3 leaves about 5.6e-17 in doubles, and such an account is
        // not written.
        if (balance(account) == 0.0) {
            out << account;
        }
    }
}

/*
 * Builds five fixed accounts, then writes the full list to one file, prints duplicate holders and
 * balances, and writes the zero-balance accounts to a second file. Each output's error code passes
 * through the same reporting call, which yields a flag. Those flags combine into the exit status,
 * 1 if any output failed, so one failure does not stop the later steps.
 */
#include "bank_account.hpp"
#include "ledger_report.hpp"
#include "replace_file.hpp"
#include "signals.hpp"
#include "standard_output.hpp"
#include "wait_for_key.hpp"
#include "write_failure.hpp"

#include <cstdio>
#include <vector>

int main()
{
    std::vector<bank_account> accounts;

    bank_account first("L23456", "Tovel Halvik");
    first.submit(20);
    first.submit(20);
    first.submit(5);
    first.withdraw(40);
    // Deposits and withdrawals go to separate lists, so this 50 is printed with the deposits
    // although it follows a withdrawal.
    first.submit(50);
    first.withdraw(55);

    bank_account second("L12345", "Arlo Brenik");
    second.submit(10);
    second.submit(20);
    second.submit(50);
    second.withdraw(5);

    bank_account third("L03456", "Medra Halvik");
    third.submit(10);
    third.submit(20);
    third.submit(500);
    third.withdraw(100);

    bank_account fourth("L00456", "Tovel Halvik");
    fourth.submit(20);
    fourth.submit(20);
    fourth.submit(5);
    fourth.withdraw(10);
    fourth.submit(50);

    bank_account fifth("L00456", "Arlo Brenik");
    fifth.submit(20);
    fifth.submit(20);
    fifth.submit(5);
    fifth.withdraw(10);
    fifth.submit(50);

    accounts.push_back(first);
    accounts.push_back(second);
    accounts.push_back(third);
    accounts.push_back(fourth);
    accounts.push_back(fifth);

    // Taken once all five are in; an account added to the list later would be missing from the
    // balances and null.txt.
    const std::vector<bank_account> workingCopy = accounts;

    setUpSignals();
    bool failed = false;
    auto standardOutput = standardOutputBuffer();
    std::ostream out(&standardOutput);

    const char* const accountsFile = "bank accounts.txt";
    const auto writeAll = [&accounts](std::ostream& file) { writeAccounts(file, accounts); };
    // The operator |= evaluates its right side even when failed is already true, so the write
    // still happens.
    failed |= reportWriteFailure(stderr, quoted(accountsFile), replaceFileWithResult(accountsFile, writeAll));

    printDuplicateHolders(out, accounts);
    printBalances(out, workingCopy);

    const char* const zeroBalanceFile = "null.txt";
    out << std::endl << "Saving info in new file null.txt..." << std::endl;
    const auto writeZeroBalance = [&workingCopy](std::ostream& file) { writeZeroBalanceAccounts(file, workingCopy); };
    failed |=
        reportWriteFailure(stderr, quoted(zeroBalanceFile), replaceFileWithResult(zeroBalanceFile, writeZeroBalance));

    waitForKeyOnConsole(out);

    // Must come before error() is read below, so that a failure while writing out the last
    // buffered text still counts.
    out.flush();

    failed |= reportWriteFailure(stderr, "standard output", standardOutput.error());
    return failed ? 1 : 0;
}

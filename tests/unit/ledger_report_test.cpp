/*
 * Checks the ledger reports by comparing their complete text, headings and blanks included, for
 * small lists of accounts. The account builders supply the lists, and expectReports sends each one
 * through run, which captures the report as a string. This works for all four reports because they
 * share one signature. Balances are also computed directly, where rounding and infinity matter,
 * and the last test looks at flushing.
 */
#include "ledger_report.hpp"

#include "flush_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// All payments are recorded before any withdrawal; a test that needs them interleaved has to call
// submit and withdraw itself.
bank_account makeAccount(const char* code, const char* holder, std::initializer_list<double> payments,
                         std::initializer_list<double> withdrawals)
{
    bank_account account(code, holder);
    for (const double amount : payments) {
        account.submit(amount);
    }
    for (const double amount : withdrawals) {
        account.withdraw(amount);
    }
    return account;
}

// The balances are 95 - 95 = 0, 80 - 5 = 75, 530 - 100 = 430 and twice 95 - 10 = 85. Two holders
// appear twice and the last two accounts share a code, so one ledger exercises every report.
std::vector<bank_account> builtInLedger()
{
    return {makeAccount("L23456", "Tovel Halvik", {20, 20, 5, 50}, {40, 55}),
            makeAccount("L12345", "Arlo Brenik", {10, 20, 50}, {5}),
            makeAccount("L03456", "Medra Halvik", {10, 20, 500}, {100}),
            makeAccount("L00456", "Tovel Halvik", {20, 20, 5, 50}, {10}),
            makeAccount("L00456", "Arlo Brenik", {20, 20, 5, 50}, {10})};
}

// The accounts have the same code and no amounts, so only the names can affect a report.
std::vector<bank_account> holders(std::initializer_list<const char*> names)
{
    std::vector<bank_account> accounts;
    for (const char* name : names) {
        accounts.emplace_back("C", name);
    }
    return accounts;
}

using report = void (*)(std::ostream&, const std::vector<bank_account>&);

std::string run(report print, const std::vector<bank_account>& accounts)
{
    std::ostringstream out;
    print(out, accounts);
    return out.str();
}

// One report's text for a list of accounts.
struct report_case {
    const char* what;
    std::vector<bank_account> accounts;
    std::string expected;
};

void expectReports(report print, const std::vector<report_case>& cases)
{
    for (const report_case& c : cases) {
        // The trace names the failing row, and since EXPECT_EQ does not stop the test, the
        // remaining rows still run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, run(print, c.accounts));
    }
}

const std::string duplicateHeading = "\nThe card holders of more than one card are: \n";

// Four accounts of Ann still give one line. Bytes are ordered as unsigned values: Z (0x5A), a
// (0x61), then 0xC3; compared as signed chars, the last would come first. The heading is printed
// even when no name follows.
TEST(DuplicateHolders, ListsEachSharedHolderOnceInByteOrder)
{
    expectReports(
        printDuplicateHolders,
        {
            {"built-in ledger", builtInLedger(), duplicateHeading + "Arlo Brenik\nTovel Halvik\n"},
            {"three and four accounts of one holder", holders({"Cy", "Ann", "Bob", "Cy", "Ann", "Cy", "Ann", "Ann"}),
             duplicateHeading + "Ann\nCy\n"},
            {"no shared holder", holders({"Ann", "Bob", "Cy"}), duplicateHeading},
            {"empty ledger", {}, duplicateHeading},
            {"letter case and a trailing blank make other holders", holders({"ann", "Ann", "Ann ", "ANN"}),
             duplicateHeading},
            {"byte order, not account order", holders({"\xC3\x89mile", "adam", "Zed", "adam", "\xC3\x89mile", "Zed"}),
             duplicateHeading + "Zed\nadam\n\xC3\x89mile\n"},
        });
}

TEST(DuplicateHolders, ComparesTextsNotPointers)
{
    // Equal names in different storage are one holder.
    const std::string first = "Ann";
    // Two string objects hold separate buffers, whereas equal literals may share one address and
    // would let a pointer comparison pass.
    const std::string second = "Ann";
    const std::vector<bank_account> accounts{bank_account("C1", first.c_str()), bank_account("C2", second.c_str())};
    EXPECT_EQ(duplicateHeading + "Ann\n", run(printDuplicateHolders, accounts));
}

const std::string balanceHeading = "\nThe availability of each account is: \n";

// Balances are printed without any tolerance: 0.1 + 0.2 - 0.3 leaves 5.55112e-17 and is shown so.
// Accounts with the same code are not merged, and 999999.5 appears as 1e+06 because of the six
// digits.
TEST(Balances, PrintsEveryAccountInListOrder)
{
    expectReports(
        printBalances,
        {
            {"built-in ledger", builtInLedger(),
             balanceHeading + "L23456 Tovel Halvik has 0\nL12345 Arlo Brenik has 75\nL03456 Medra Halvik has 430\n"
                              "L00456 Tovel Halvik has 85\nL00456 Arlo Brenik has 85\n"},
            {"empty ledger", {}, balanceHeading},
            {"overdrawn", {makeAccount("L1", "Ann", {5}, {12.5})}, balanceHeading + "L1 Ann has -7.5\n"},
            {"no entries", {bank_account("L2", "Bob")}, balanceHeading + "L2 Bob has 0\n"},
            {"zero only approximately",
             {makeAccount("L3", "Cy", {0.1, 0.2}, {0.3})},
             balanceHeading + "L3 Cy has 5.55112e-17\n"},
            {"large", {makeAccount("L4", "Di", {999999.5}, {})}, balanceHeading + "L4 Di has 1e+06\n"},
            {"infinite", {makeAccount("L5", "Ed", {infinity}, {1})}, balanceHeading + "L5 Ed has inf\n"},
            {"same code twice",
             {makeAccount("L6", "Fa", {1}, {}), makeAccount("L6", "Fa", {2}, {})},
             balanceHeading + "L6 Fa has 1\nL6 Fa has 2\n"},
        });
}

TEST(Balances, AddsPaymentsFirstThenSubtractsWithdrawalsInOrder)
{
    // Near 1e16 doubles are 2 apart, so a lone 1 added there is lost: only payments first,
    // each in turn, give exactly 2 - 1e16.
    bank_account account("L1", "Ann");
    // Payments first: 1 + 1 = 2, and 2 - 1e16 is exactly representable. In the order of the calls,
    // 1 - 1e16 would round to -1e16 and the second 1 would be lost as well.
    account.submit(1);
    account.withdraw(1e16);
    account.submit(1);
    EXPECT_EQ(-9999999999999998.0, balance(account));

    // Each 1 is rounded away in turn, leaving 1e16; adding the two ones together first would give
    // 1e16 + 2.
    EXPECT_EQ(1e16, balance(makeAccount("L2", "Bob", {1e16, 1, 1}, {})));
    // Infinity minus infinity is NaN, which needs isnan because it does not equal even itself.
    EXPECT_TRUE(std::isnan(balance(makeAccount("L3", "Cy", {infinity}, {infinity}))));
}

// The comparison is exact, so a remainder of 5.55112e-17 keeps an account out, and so does NaN. An
// account without entries has balance zero and is written. The choice is made per account, not per
// code: of the two L6 accounts only the one with 0.5 - 0.5 appears. There is no heading, so no
// match means empty output.
TEST(ZeroBalanceAccounts, WritesExactlyTheAccountsWhoseBalanceIsZero)
{
    expectReports(writeZeroBalanceAccounts,
                  {
                      {"built-in ledger", builtInLedger(), "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );\n"},
                      {"none is zero", {makeAccount("L1", "Ann", {5}, {12.5}), makeAccount("L2", "Bob", {1}, {})}, ""},
                      {"empty account", {bank_account("L3", "Cy")}, "(L3)(Cy)()();\n"},
                      {"zero only approximately", {makeAccount("L4", "Di", {0.1, 0.2}, {0.3})}, ""},
                      {"not a number", {makeAccount("L5", "Ed", {infinity}, {infinity})}, ""},
                      {"same code twice, one zero",
                       {makeAccount("L6", "Fa", {0.5}, {0.5}), makeAccount("L6", "Fa", {0.5}, {})},
                       "(L6)(Fa)(0.5 )(0.5 );\n"},
                  });
}

// This report has no heading either, so an empty ledger gives empty text; accounts sharing a code
// each get their line.
TEST(AllAccounts, WritesEveryAccountInListOrder)
{
    expectReports(writeAccounts, {
                                     {"built-in ledger", builtInLedger(),
                                      "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );\n"
                                      "(L12345)(Arlo Brenik)(10 20 50 )(5 );\n"
                                      "(L03456)(Medra Halvik)(10 20 500 )(100 );\n"
                                      "(L00456)(Tovel Halvik)(20 20 5 50 )(10 );\n"
                                      "(L00456)(Arlo Brenik)(20 20 5 50 )(10 );\n"},
                                     {"empty ledger", {}, ""},
                                 });
}

TEST(Reports, FlushEachLineAsItEnds)
{
    for (const report print : {writeAccounts, printDuplicateHolders, printBalances, writeZeroBalanceAccounts}) {
        // A function pointer has no readable name, so the report's own text identifies it in a
        // failure.
        SCOPED_TRACE(run(print, builtInLedger()));
        flush_recorder buffer;
        std::ostream out(&buffer);
        print(out, builtInLedger());
        // Without this check, two empty lists would compare equal and a report that did not flush
        // at all could pass. The built-in ledger gives each report at least one line, as one of
        // its balances is zero.
        EXPECT_FALSE(buffer.flushed.empty());
        EXPECT_EQ(buffer.onePerLine(), buffer.flushed);
    }
}

}  // namespace

/*
 * Checks what an account records, how copies behave and how accounts and amounts are written to a
 * stream. Amounts go in through submit and withdraw and are read back as lists; line and
 * amountText capture stream output as strings for comparison. The expected number format is that
 * of printf with six significant digits, whatever the stream's locale.
 */
#include "bank_account.hpp"

#include "flush_recorder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Each amount goes to both lists, so payments and withdrawals must follow the same rule. NaN
// compares false with everything: a test for "greater than zero" rejects it, while one that only
// turned away amounts <= 0 would record it. denorm_min is the smallest positive double and must
// still count.
TEST(BankAccount, RecordsOnlyAmountsGreaterThanZero)
{
    struct Case {
        double amount;
        bool recorded;
    };
    // clang-format off
    const Case cases[] = {
        {20, true},
        {0.0, false},
        {-0.0, false},
        {-5, false},
        {-infinity, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {infinity, true},
        {std::numeric_limits<double>::denorm_min(), true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        bank_account account("C1", "Holder");
        account.submit(c.amount);
        account.withdraw(c.amount);
        const std::vector<double> expected = c.recorded ? std::vector<double>{c.amount} : std::vector<double>{};
        EXPECT_EQ(expected, account.getCommitments());
        EXPECT_EQ(expected, account.getWithdraws());
    }
}

// Calls are interleaved on purpose: each list keeps its own order, and the repeated 20 stays
// twice.
TEST(BankAccount, KeepsEveryAmountInTheOrderRecorded)
{
    bank_account account("C1", "Holder");
    account.submit(20);
    account.withdraw(40);
    account.submit(20);
    account.withdraw(55);
    account.submit(5);
    EXPECT_EQ((std::vector<double>{20, 20, 5}), account.getCommitments());
    EXPECT_EQ((std::vector<double>{40, 55}), account.getWithdraws());
}

TEST(BankAccount, CopiesShareTheTextsAndOwnTheirLists)
{
    const char* const code = "L1";
    const char* const holder = "Ann";
    bank_account original(code, holder);
    original.submit(10);

    bank_account copy = original;
    // Changes to the copy must not reach the original, which is still {10} with no withdrawals
    // below.
    copy.submit(30);
    copy.withdraw(5);
    EXPECT_EQ(code, copy.getCode());
    EXPECT_EQ(holder, copy.getHolderName());
    EXPECT_EQ((std::vector<double>{10}), original.getCommitments());
    EXPECT_TRUE(original.getWithdraws().empty());

    bank_account other("L2", "Bob");
    // The target already holds a withdrawal, so assignment has to replace its lists: {5} is
    // expected afterwards, not {7, 5}.
    other.withdraw(7);
    other = copy;
    EXPECT_EQ(code, other.getCode());
    EXPECT_EQ(holder, other.getHolderName());
    EXPECT_EQ((std::vector<double>{10, 30}), other.getCommitments());
    EXPECT_EQ((std::vector<double>{5}), other.getWithdraws());

    bank_account& self = other;
    // Self-assignment must keep the amounts; an operator that emptied its target before copying
    // would lose 10 and 30 here.
    other = self;
    EXPECT_EQ((std::vector<double>{10, 30}), other.getCommitments());
}

TEST(BankAccount, ListsHandedOutAreCopies)
{
    bank_account account("C1", "Holder");
    account.submit(1);
    account.withdraw(2);
    // The 3 goes into a temporary list, and the clear below empties a local one; the account must
    // notice neither.
    account.getCommitments().push_back(3);
    std::vector<double> withdraws = account.getWithdraws();
    withdraws.clear();
    EXPECT_EQ((std::vector<double>{1}), account.getCommitments());
    EXPECT_EQ((std::vector<double>{2}), account.getWithdraws());
}

std::string line(const bank_account& account)
{
    std::ostringstream out;
    out << account;
    return out.str();
}

TEST(AccountLine, WritesCodeHolderPaymentsAndWithdrawals)
{
    struct Case {
        bank_account account;
        std::string expected;
    };
    bank_account builtIn("L23456", "Tovel Halvik");
    // The payment of 50 comes after a withdrawal of 40, yet the expected line groups all payments
    // before all withdrawals.
    for (const double amount : {20.0, 20.0, 5.0}) {
        builtIn.submit(amount);
    }
    builtIn.withdraw(40);
    builtIn.submit(50);
    builtIn.withdraw(55);
    bank_account paymentsOnly("L1", "Ann");
    paymentsOnly.submit(12.5);
    paymentsOnly.submit(1234567);
    bank_account withdrawalsOnly("L2", "Bob");
    withdrawalsOnly.withdraw(0.5);

    // A blank follows each amount, including the last, so one entry gives "(0.5 )" and an empty
    // list gives "()". Amounts have six significant digits: 1234567 is written as 1.23457e+06.
    const Case cases[] = {
        {builtIn, "(L23456)(Tovel Halvik)(20 20 5 50 )(40 55 );\n"},
        {bank_account("L0", "Nobody"), "(L0)(Nobody)()();\n"},
        {paymentsOnly, "(L1)(Ann)(12.5 1.23457e+06 )();\n"},
        {withdrawalsOnly, "(L2)(Bob)()(0.5 );\n"},
        // Texts go out as they are, even when they hold the format's own characters.
        {bank_account("a)(b", "x; y ()"), "(a)(b)(x; y ())()();\n"},
        {bank_account("", ""), "()()()();\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, line(c.account));
    }
}

TEST(AccountLine, FlushesEachLineAsItEnds)
{
    bank_account account("L1", "Ann");
    account.submit(20);
    flush_recorder buffer;
    std::ostream out(&buffer);
    out << account << account;
    const std::string first = "(L1)(Ann)(20 )();\n";
    // Each recorded entry is the whole text up to that flush, so two lines give one line, then
    // both. A missing or additional flush would change the number of entries.
    EXPECT_EQ((std::vector<std::string>{first, first + first}), buffer.flushed);
}

std::string printfText(double value)
{
    std::array<char, 64> text{};
    // The length excludes the terminator, and 64 characters are ample: six digits with sign, point
    // and exponent take at most 13, as in -1.79769e+308.
    const int length = std::snprintf(text.data(), text.size(), "%.6g", value);
    return {text.data(), static_cast<std::size_t>(length)};
}

// The classic locale is set explicitly by default, so the result does not depend on the global
// one.
std::string amountText(double value, const std::locale& locale = std::locale::classic())
{
    std::ostringstream out;
    out.imbue(locale);
    writeAmount(out, value);
    return out.str();
}

// The form depends on the rounded value: 999999.4 becomes 999999, but 999999.5 rounds up to seven
// digits and becomes 1e+06. At the small end 1e-4 stays 0.0001, while 1e-5 takes an exponent.
TEST(NumberText, MatchesPrintfWithSixSignificantDigits)
{
    // clang-format off
    const double values[] = {
        // Whole amounts, the usual case, on both sides of zero and at the edges of plain form.
        0, -0.0, 1, 5, 20, 85, 430, 500, 100000, 123456, -1, -75, -430, -123456,
        999999, -999999, 999999.4, -999999.4, 999999.5, -999999.5, 1e6, -1e6, 1000001, 1234567,
        // Whole but too large for any integer type a shortcut might take.
        4294967296.0, 9007199254740993.0, 1e19, -1e19, 1e300,
        // Fractions, tiny values and what arithmetic leaves behind.
        12.5, -7.25, 0.5, -0.5, 123456.5, 1e-4, 1e-5, 0.00012345678, 0.1 + 0.2 - 0.3, -1e-300,
        std::numeric_limits<double>::denorm_min(),
        // What a balance of infinite amounts gives.
        infinity, -infinity, infinity - infinity, std::numeric_limits<double>::quiet_NaN(),
    };
    // clang-format on
    for (const double value : values) {
        SCOPED_TRACE(printfText(value));
        EXPECT_EQ(printfText(value), amountText(value));
    }
    // Literal texts pin the format itself, independently of the printf comparison above.
    EXPECT_EQ("12.5", amountText(12.5));
    EXPECT_EQ("1.23457e+06", amountText(1234567));
    EXPECT_EQ("1e+06", amountText(999999.5));
    EXPECT_EQ("1e-05", amountText(1e-5));
}

// A locale that writes numbers the way much of Europe does.
class european_numbers : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3 means groups of three digits, so this locale would show 123456 as
    // 123.456 and 12.5 as 12,5.
    std::string do_grouping() const override { return "\3"; }
};

TEST(NumberText, IgnoresTheStreamLocale)
{
    // The locale owns the facet and deletes it with the last locale that uses it, so there is no
    // delete here.
    const std::locale european(std::locale::classic(), new european_numbers);
    EXPECT_EQ("12.5", amountText(12.5, european));
    EXPECT_EQ("123456", amountText(123456, european));
    EXPECT_EQ("1.23457e+06", amountText(1234567, european));
}

}  // namespace

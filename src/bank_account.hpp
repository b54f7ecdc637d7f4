#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

// One account: who holds it and every amount paid in or taken out. The two texts are not
// owned; whoever supplies them keeps them alive for as long as the account and its copies.
class bank_account {
public:
    bank_account(const char* accountCode, const char* holder) : code(accountCode), holderName(holder) {}

    // Only amounts greater than zero are recorded; anything else, NaN included, is dropped.
    void submit(double amount)
    {
        if (amount > 0) {
            commitments.push_back(amount);
        }
    }

    void withdraw(double amount)
    {
        if (amount > 0) {
            withdraws.push_back(amount);
        }
    }

    [[nodiscard]] const char* getCode() const { return code; }
    [[nodiscard]] const char* getHolderName() const { return holderName; }
    [[nodiscard]] std::vector<double> getCommitments() const { return commitments; }
    [[nodiscard]] std::vector<double> getWithdraws() const { return withdraws; }

    friend std::ostream& operator<<(std::ostream& out, const bank_account& account);
    // Reads the lists in place: a report computes every balance, and copies would double its cost.
    friend double balance(const bank_account& account);

private:
    const char* code;
    const char* holderName;
    std::vector<double> commitments;
    std::vector<double> withdraws;
};

// Six significant digits in general notation, as printf's "%.6g" in the classic locale,
// whatever locale the stream or the process has.
inline std::ostream& writeAmount(std::ostream& out, double amount)
{
    std::array<char, 32> text{};
    char* const end = text.data() + text.size();
    std::to_chars_result result{};
    // Below a million "%.6g" writes a whole amount as the integer it is, which is cheaper to
    // write as one: the usual amount takes no floating-point conversion.
    if (amount > -1e6 && amount < 1e6 && static_cast<double>(static_cast<std::int32_t>(amount)) == amount) {
        char* first = text.data();
        if (std::signbit(amount)) {
            *first++ = '-';
        }
        result = std::to_chars(first, end, static_cast<std::uint32_t>(std::fabs(amount)));
    } else if (std::isnan(amount)) {
        // C libraries differ on whether a NaN shows its sign; this one is written as printf here
        // writes it. No locale changes how.
        const int length = std::snprintf(text.data(), text.size(), "%.6g", amount);
        return out.write(text.data(), length);
    } else {
        result = std::to_chars(text.data(), end, amount, std::chars_format::general, 6);
    }
    return out.write(text.data(), result.ptr - text.data());
}

// One line: "(code)(holder)(paid in, each followed by a blank)(taken out, likewise);".
inline std::ostream& operator<<(std::ostream& out, const bank_account& account)
{
    const auto writeGroup = [&out](const std::vector<double>& amounts) {
        out << '(';
        for (const double amount : amounts) {
            writeAmount(out, amount) << ' ';
        }
        out << ')';
    };
    out << '(' << account.code << ")(" << account.holderName << ')';
    writeGroup(account.commitments);
    writeGroup(account.withdraws);
    return out << ';' << std::endl;
}

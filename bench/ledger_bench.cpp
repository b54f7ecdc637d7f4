#include "ledger_report.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// Takes every character and keeps none, so that only the report's own work is timed.
class discarding_buf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

// `count` accounts of count / 4 holders; every fourth account balances to zero.
struct generated_ledger {
    std::vector<std::string> names;
    std::vector<bank_account> accounts;
    std::size_t amounts = 0;

    explicit generated_ledger(std::size_t count)
    {
        const std::size_t holders = count / 4 + 1;
        names.reserve(holders);
        for (std::size_t i = 0; i < holders; ++i) {
            // Scattered, so that the names do not arrive sorted.
            names.push_back("Holder " + std::to_string(i * 7919 % holders));
        }
        accounts.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            bank_account account("L00000", names[i % holders].c_str());
            const auto amount = static_cast<double>(i % 500 + 1);
            account.submit(amount);
            account.submit(20);
            account.withdraw(i % 4 == 0 ? amount + 20 : 5);
            accounts.push_back(account);
            amounts += 3;
        }
    }
};

template <void (*report)(std::ostream&, const std::vector<bank_account>&)>
void timeReport(benchmark::State& state, bool perAmount)
{
    const generated_ledger ledger(static_cast<std::size_t>(state.range(0)));
    discarding_buf discard;
    std::ostream out(&discard);
    for (auto _ : state) {
        report(out, ledger.accounts);
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(perAmount ? ledger.amounts : ledger.accounts.size()));
}

void BM_DuplicateHolders(benchmark::State& state)
{
    timeReport<printDuplicateHolders>(state, false);
}

// The least the duplicate report can cost: its names, in the same order, sorted and nothing more.
void BM_SortNames(benchmark::State& state)
{
    const generated_ledger ledger(static_cast<std::size_t>(state.range(0)));
    std::vector<const char*> names;
    for (const bank_account& account : ledger.accounts) {
        names.push_back(account.getHolderName());
    }
    std::vector<const char*> sorted(names.size());
    for (auto _ : state) {
        std::copy(names.begin(), names.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end(),
                  [](const char* left, const char* right) { return std::strcmp(left, right) < 0; });
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(names.size()));
}

void BM_Balances(benchmark::State& state)
{
    timeReport<printBalances>(state, true);
}

void BM_ZeroBalanceAccounts(benchmark::State& state)
{
    timeReport<writeZeroBalanceAccounts>(state, true);
}

// The same six sizes for every report, about four times apart, up to a million accounts.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    for (const std::int64_t count : {1000, 4000, 16000, 64000, 250000, 1000000}) {
        benchmark->Arg(count);
    }
    benchmark->Unit(benchmark::kMillisecond)->Complexity();
}

}  // namespace

BENCHMARK(BM_DuplicateHolders)->Apply(sizes);
BENCHMARK(BM_SortNames)->Apply(sizes);
BENCHMARK(BM_Balances)->Apply(sizes);
BENCHMARK(BM_ZeroBalanceAccounts)->Apply(sizes);

BENCHMARK_MAIN();

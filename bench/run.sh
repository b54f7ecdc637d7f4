#!/usr/bin/env bash
# Times a whole run of the optimised bank_accounts against the floor (bench/floor.c), after
# checking that both write identical bytes. Needs hyperfine and GNU time (Debian: hyperfine time).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-2000}

cmake -S "$root" --preset bench >/dev/null
cmake --build "$root/build/bench" --target bank_accounts >/dev/null
program="$root/build/bench/bank_accounts"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The floor stays a plain static program, the cheapest start there is.
mkdir "$work/bin"
cc -O3 -DNDEBUG -static -o "$work/bin/floor" "$root/bench/floor.c"
floor="$work/bin/floor"

for name in program floor; do
    mkdir "$work/$name"
    (cd "$work/$name" && "${!name}" >stdout </dev/null)
done
for file in stdout "bank accounts.txt" null.txt; do
    if ! cmp -s "$work/program/$file" "$work/floor/$file"; then
        echo "run.sh: bank_accounts and the floor differ in $file" >&2
        exit 1
    fi
done
echo "identical bytes: standard output, bank accounts.txt, null.txt"

cd "$work/program"
# In rounds that take turns, so that a change in the machine's load falls on both alike.
rounds=20
for ((round = 0; round < rounds; ++round)); do
    hyperfine --shell=none --warmup 10 --runs "$((runs / rounds))" --style none \
        --export-json "$work/times-$round.json" \
        --command-name bank_accounts "$program" --command-name floor "$floor" >/dev/null 2>&1
done

peak() { /usr/bin/time -v "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
python3 - "$(peak "$program")" "$(peak "$floor")" "$work"/times-*.json <<'PY'
import json, statistics, sys
times = {"bank_accounts": [], "floor": []}
for path in sys.argv[3:]:
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
median = {name: statistics.median(samples) for name, samples in times.items()}
for name, peak in (("bank_accounts", sys.argv[1]), ("floor", sys.argv[2])):
    samples = times[name]
    print("%-13s median %7.1f us   mean %7.1f us +- %5.1f   peak memory %s KiB" % (
        name, median[name] * 1e6, statistics.mean(samples) * 1e6, statistics.stdev(samples) * 1e6, peak))
print("ratio of medians (bank_accounts / floor): %.3f" % (median["bank_accounts"] / median["floor"]))
PY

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
# The release settings: optimised and linked statically.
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
hyperfine --shell=none --warmup 200 --runs "$runs" --style basic --export-json "$work/times.json" \
    --command-name bank_accounts "$program" --command-name floor "$floor" >"$work/hyperfine.txt"

peak() { /usr/bin/time -v "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
python3 - "$work/times.json" "$(peak "$program")" "$(peak "$floor")" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
program, floor = results["bank_accounts"], results["floor"]
for name, result, peak in (("bank_accounts", program, sys.argv[2]), ("floor", floor, sys.argv[3])):
    print("%-13s median %7.1f us   mean %7.1f us +- %5.1f   peak memory %s KiB" % (
        name, result["median"] * 1e6, result["mean"] * 1e6, result["stddev"] * 1e6, peak))
print("ratio of medians (bank_accounts / floor): %.3f" % (program["median"] / floor["median"]))
PY

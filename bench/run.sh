#!/usr/bin/env bash
# Times a whole run of the release bank_accounts against the floor (bench/floor.c) and against
# the floor with a safe replace (bench/safe_replace.c), run by run in shuffled turns, after
# checking that all three write identical bytes; then the duplicate report against a bare sort.
# Settings: ROUNDS (2000) runs of each program per repetition, REPETITIONS (4); PARTS=1 also
# times the programs that take the cost apart (bench/parts/, see bench/README.md).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${ROUNDS:-2000}
repetitions=${REPETITIONS:-4}
parts=${PARTS:-}

missing=()
for tool in cc c++ cmake ninja python3 ${parts:+strace}; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
/usr/bin/time --version 2>&1 | grep -q GNU || missing+=("GNU time (/usr/bin/time)")
if ((${#missing[@]})); then
    echo "run.sh: missing ${missing[*]}; on Debian: apt-get install gcc g++ cmake ninja-build python3 time strace" >&2
    exit 1
fi
hyperfine=yes
if ! command -v hyperfine >/dev/null; then
    echo "run.sh: hyperfine is missing (Debian: hyperfine), so its summary is left out" >&2
    hyperfine=
fi

cmake -S "$root" --preset bench >/dev/null
cmake --build "$root/build/bench" --target bank_accounts ledger_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/built" "$work/bin"
# The floor stays a plain static program, the cheapest start there is. The others are built as
# the release program is: hardened, a static PIE, the same link options.
hardened() { # compiler, output, source
    "$1" -O2 -DNDEBUG -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection \
        -fPIE -static-pie -Wl,-z,relro,-z,now,-z,noexecstack,--gc-sections,-z,pack-relative-relocs \
        -o "$work/built/$2" "$3"
}
cc -O3 -DNDEBUG -static -o "$work/built/floor" "$root/bench/floor.c"
hardened cc safe_replace "$root/bench/safe_replace.c"
names=(floor safe_replace bank_accounts)
if [[ $parts ]]; then
    hardened cc empty "$root/bench/parts/empty.c"
    hardened c++ one_stream "$root/bench/parts/one_stream.cpp"
    hardened cc same_calls "$root/bench/parts/same_calls.c"
    names+=(empty one_stream same_calls)
fi
cc -O2 -o "$work/turns" "$root/bench/turns.c"
cp "$root/build/bench/bank_accounts" "$work/built/"
# How a binary reached the page cache changes its start: all three are copied alike, at once,
# and read back before any is timed.
cp "${names[@]/#/$work/built/}" "$work/bin/"
cat "$work/bin/"* >/dev/null

for name in "${names[@]}"; do
    mkdir "$work/$name"
    (cd "$work/$name" && "$work/bin/$name" >stdout </dev/null)
done
for name in safe_replace bank_accounts ${parts:+same_calls}; do
    for file in stdout "bank accounts.txt" null.txt; do
        if ! cmp -s "$work/floor/$file" "$work/$name/$file"; then
            echo "run.sh: $name and the floor differ in $file" >&2
            exit 1
        fi
    done
done
echo "identical bytes: standard output, bank accounts.txt, null.txt"
if [[ $parts ]]; then
    # From the first call on a file of the run, as the starts differ by design.
    calls() { (cd "$work/$1" && strace -o "$work/$1.calls" "$work/bin/$1" >/dev/null </dev/null) &&
        sed -n '/bank accounts.txt/,$s/(.*//p' "$work/$1.calls"; }
    if ! diff <(calls bank_accounts) <(calls same_calls) >"$work/calls.diff"; then
        echo "run.sh: bench/parts/same_calls.c no longer makes the program's calls; renew it from strace:" >&2
        cat "$work/calls.diff" >&2
    fi
fi

arguments=()
for name in "${names[@]}"; do
    arguments+=("$name" "$work/$name" "$work/bin/$name")
done
# Other work on the machine adds the same time to every run and pulls the ratios towards 1.
read -r before _ </proc/loadavg
"$work/turns" "$rounds" "$repetitions" "${arguments[@]}"
read -r after _ </proc/loadavg
echo "load average before and after: $before, $after (on $(nproc) processors)"

for name in "${names[@]}"; do
    usage=$(cd "$work/$name" && /usr/bin/time -v "$work/bin/$name" 2>&1 >/dev/null </dev/null)
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' <<<"$usage")
    faults=$(sed -n 's/.*Minor (reclaiming a frame) page faults: //p' <<<"$usage")
    printf '%-16s peak memory %s KiB, %s page faults\n' "$name" "$peak" "$faults"
done

if [[ $hyperfine ]]; then
    echo "hyperfine, each program alone in its folder (a block of runs, so no ratio from it):"
    for name in "${names[@]}"; do
        (cd "$work/$name" && hyperfine --shell=none --warmup 20 --runs 500 --style none \
            --export-json "$work/$name.json" "$work/bin/$name" </dev/null >/dev/null 2>&1)
    done
    python3 - "${names[@]/#/$work/}" <<'PY'
import json, os, sys
for path in sys.argv[1:]:
    result = json.load(open(path + ".json"))["results"][0]
    print("%-16s mean %7.1f us +- %5.1f   min %7.1f   max %7.1f   user %5.1f   system %5.1f" % (
        os.path.basename(path), *(result[key] * 1e6 for key in ("mean", "stddev", "min", "max", "user", "system"))))
PY
fi

# The duplicate report against a bare sort of the same names, size by size.
"$root/build/bench/ledger_bench" --benchmark_filter='BM_(DuplicateHolders|SortNames)/' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$work/ledger.json" >/dev/null
python3 - "$work/ledger.json" <<'PY'
import json, sys
times = {}
for result in json.load(open(sys.argv[1]))["benchmarks"]:
    if result.get("aggregate_name") == "median":
        name, size = result["run_name"].split("/")
        times.setdefault(int(size), {})[name] = result["real_time"]
print("names       duplicate report / bare sort (limit 1.5)")
for size, pair in sorted(times.items()):
    ratio = pair["BM_DuplicateHolders"] / pair["BM_SortNames"]
    print("%-10d  %.2f%s" % (size, ratio, "" if ratio <= 1.5 else "  over the limit"))
PY

#!/usr/bin/env bash
# Every test, on Debian 12: installs the packages that the builds and the tests need and that
# are missing, gives Wine a fresh prefix, then runs each workflow. A failing workflow does not
# stop the ones after it; the exit status is 1 if any failed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

needed=(
    cmake ninja-build g++ libacl1-dev libattr1-dev # the build
    libgtest-dev libgmock-dev googletest           # unit and whole-program tests
    libbenchmark-dev                               # the report benchmarks, built in dev
    clang-format clang-tidy cppcheck mandoc man-db # code-quality gates
    g++-mingw-w64-x86-64-posix wine python3        # the Windows build and its tests
)
missing=()
for package in "${needed[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]})); then
    echo "test-all: installing ${missing[*]}"
    as_root=()
    if ((EUID != 0)); then
        as_root=(sudo)
    fi
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
else
    echo "test-all: every package needed is installed"
fi

# Wine in a prefix of its own, made before the tests so that they do not pay for it.
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init >/dev/null 2>&1 || echo "test-all: wineboot failed; the windows workflow will show why" >&2

workflows=(dev asan windows package)
failed=()
for workflow in "${workflows[@]}"; do
    echo "test-all: workflow $workflow"
    if ! cmake --workflow --preset "$workflow"; then
        failed+=("$workflow")
    fi
done
if ((${#failed[@]})); then
    echo "test-all: FAILED: ${failed[*]} (of ${workflows[*]})" >&2
    exit 1
fi
echo "test-all: passed: ${workflows[*]}"

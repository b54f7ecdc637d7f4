#!/usr/bin/env bash
# Installs, on Debian, the packages that are missing for building the program (build), for
# building it and running every test (test), or for the benchmarks (bench), and names them.
# Usage: install-deps.sh build|test|bench
set -euo pipefail

build=(cmake ninja-build g++ libacl1-dev libattr1-dev)
test=(
    "${build[@]}"
    libgtest-dev libgmock-dev googletest           # unit and whole-program tests
    strace acl attr e2fsprogs                      # fault injection, ACLs, attributes, chattr
    xfsprogs                                       # an XFS image, for project ids
    libfuse3-dev pkgconf fuse3 bindfs              # file systems that fail a close or keep a name
    libbenchmark-dev                               # the report benchmarks, built in dev
    clang-format clang-tidy cppcheck mandoc man-db # code-quality gates
    lintian strip-nondeterminism                   # the packages: lintian, fixed archive times
    g++-mingw-w64-x86-64-posix wine python3        # the Windows build and its tests
    tmux                                           # the wait under an interactive shell
)
bench=(
    "${build[@]}"
    libbenchmark-dev # the report benchmarks
    hyperfine time   # bench/run.sh: whole runs timed in turns, and their peak memory
    strace python3   # PARTS=1 compares the calls with the program's; the summaries
)

case "${1:-}" in
build) needed=("${build[@]}") ;;
test) needed=("${test[@]}") ;;
bench) needed=("${bench[@]}") ;;
*)
    echo "usage: $0 build|test|bench" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "install-deps: not Debian; install by hand what README.md lists to $1, then go on" >&2
    exit 0
fi
missing=()
for package in "${needed[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    echo "install-deps: every package needed to $1 is installed"
    exit 0
fi

# Without the right to install, one line that says what to run as root; sudo is asked with -n,
# so that it never prompts for a password it would then refuse.
as_root=()
if ((EUID != 0)); then
    if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
        echo "install-deps: missing ${missing[*]}; as root, run: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    as_root=(sudo -n)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

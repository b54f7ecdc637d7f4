#!/usr/bin/env bash
# scripts/install-deps.sh as a user who may not install: where sudo is missing, and where sudo is
# there but refuses to run without a password, it says in one line what to run as root and exits
# with 1, without a prompt and without apt-get. Every package is made to look missing.
# Usage: install_deps_test.sh path/to/install-deps.sh
set -euo pipefail
script=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root, the script runs as nobody, who must be able to reach it and its fakes.
chmod 755 "$work"
cp "$script" "$work/install-deps.sh"
mkdir "$work/bin" "$work/bin-sudo" "$work/tools"
# The few tools the script needs, so that no real sudo is found.
ln -s "$(command -v grep)" "$work/tools/grep"
log="$work/log"
touch "$log"
chmod 666 "$log"

fake() {
    printf '#!/bin/sh\n%s\n' "$2" >"$1"
    chmod 755 "$1"
}
fake "$work/bin/dpkg-query" 'echo "unknown ok not-installed"'
fake "$work/bin/apt-get" "echo \"apt-get \$*\" >>'$log'; exit 0"
# A sudo that the user may call but not use: -n fails as sudo does, anything else would prompt.
fake "$work/bin-sudo/sudo" "echo \"sudo \$*\" >>'$log'
case \$1 in -n) echo 'sudo: a password is required' >&2; exit 1 ;; esac
echo 'password for nobody:' >/dev/tty; exit 1"

as_user=()
if ((EUID == 0)); then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi

failed=0
check() {
    local what=$1 path=$2 want_sudo=$3
    : >"$log"
    local status=0
    "${as_user[@]}" env -i "PATH=$path" HOME=/ "$(command -v bash)" "$work/install-deps.sh" build \
        >"$work/out" 2>"$work/err" </dev/null || status=$?
    local want="install-deps: missing cmake ninja-build g++ libacl1-dev libattr1-dev; as root, run: apt-get install cmake ninja-build g++ libacl1-dev libattr1-dev"
    local problems=()
    ((status == 1)) || problems+=("exit status $status, not 1")
    [[ ! -s "$work/out" ]] || problems+=("standard output: $(cat "$work/out")")
    [[ "$(cat "$work/err")" == "$want" ]] || problems+=("standard error: $(cat "$work/err")")
    [[ "$(cat "$log")" == "$want_sudo" ]] || problems+=("calls: $(cat "$log")")
    if ((${#problems[@]})); then
        printf 'FAIL: %s\n' "$what"
        printf '  %s\n' "${problems[@]}"
        failed=1
    else
        echo "ok: $what"
    fi
}

check "no sudo" "$work/bin:$work/tools" ""
check "sudo without the right to use it" "$work/bin-sudo:$work/bin:$work/tools" "sudo -n true"
exit "$failed"

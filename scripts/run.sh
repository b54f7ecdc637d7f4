#!/usr/bin/env bash
# Builds the release program, after installing what its build needs and is missing, and runs it
# in the current folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" build
cmake -S "$root" --preset release
cmake --build "$root/build/release"
exec "$root/build/release/bank_accounts"

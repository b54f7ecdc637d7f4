#!/usr/bin/env bash
# Every test, on Debian 12: installs the packages that the builds and the tests need and that
# are missing, then runs each workflow. A failing workflow does not stop the ones after it; the
# exit status is 1 if any failed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh test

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

#!/usr/bin/env bash
# Installs what is missing, builds once (release) and runs every test.
# Usage: scripts/test.sh [preset]   (release by default; asan and tsan work too)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset"

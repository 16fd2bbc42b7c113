#!/usr/bin/env bash
# Sets the machine up, builds the engine and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# A new build folder is made for Ninja, which schedules the many targets better than make; an
# existing one keeps the generator it was made with.
generator=()
[ -f build-test/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build-test "${generator[@]}" -DENGINE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure -j"$(nproc)" --timeout 300

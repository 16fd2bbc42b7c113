#!/usr/bin/env bash
# Sets the machine up, builds the engine and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# A new build folder is made for Ninja, which schedules the many targets better than make, and
# with clang, which compiles the sanitized build about twice as fast as g++ and checks more
# undefined behaviour; an existing one keeps the generator and the compilers it was made with.
generator=()
if [ ! -f build-test/CMakeCache.txt ]; then
  generator=(-G Ninja)
  if [ -z "${CC:-}${CXX:-}" ] && command -v clang >/dev/null && command -v clang++ >/dev/null; then
    export CC=clang CXX=clang++
  fi
fi
cmake -S . -B build-test "${generator[@]}" -DENGINE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test -j"$(nproc)"
# One test more than the cores: the whole runs wait on their programs (the rpm tool, shells, a
# slow su) for part of their time.
ctest --test-dir build-test --output-on-failure -j"$(($(nproc) + 1))" --timeout 300

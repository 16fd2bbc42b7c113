#!/usr/bin/env bash
# Sets the machine up, builds the engine in build/ and runs it on the sample package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
./build/install --version

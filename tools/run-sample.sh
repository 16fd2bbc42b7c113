#!/usr/bin/env bash
# Sets the machine up, builds the engine in build/ and runs it on the sample package.
#
#   bash tools/run-sample.sh                 a silent install from a silent configuration file
#   bash tools/run-sample.sh --interactive   the same package through the terminal dialogs
#
# BUILD_DIR names another build folder than build/.
# The package is assembled in build/sample-run/: the sample store (examples/sample) with its
# dialogs and the run documents of tools/sample-run (sequence, silent path, finish step,
# coexistence rules, help, check.awk), the engine in setup/engine. The run's log lies beside its
# temporary folder in build/sample-run/tmp; the "installed" file goes to build/sample-run/target.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=silent
if [ "${1:-}" = "--interactive" ]; then
    mode=interactive
    if [ ! -t 0 ] || [ ! -t 1 ]; then
        echo "run-sample.sh: --interactive needs a terminal" >&2
        exit 2
    fi
fi

build=${BUILD_DIR:-build}
bash tools/setup.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)"
"./$build/install" --version

root=$(pwd)
run=$root/$build/sample-run
rm -rf "$run"
mkdir -p "$run/setup/engine" "$run/tmp/work" "$run/target"

# The store manifest: the run documents, then the sample's own files they do not replace.
extra=$root/tools/sample-run
sample=$root/examples/sample
{
    awk -v base="$extra" '!/^#/ && NF >= 3 { $3 = base "/" $3; print }' "$extra/manifest.txt"
    awk -v base="$sample/store" '!/^#/ && NF >= 3 { $3 = base "/" $3; print }' "$sample/store/manifest.txt"
    for f in interactive.xml bash_functions.sh; do
        [ -f "$sample/dialogs/$f" ] && echo "_internal_ $f $sample/dialogs/$f 644"
    done
} | awk '!seen[$2]++' > "$run/manifest.txt"
"./$build/cabpack" "$run/manifest.txt" "$run/setup/install.cab" >/dev/null
cp "$build/install" "$run/setup/engine/install"
cp "$extra/check.awk" "$run/setup/check.awk"

export MORVA_STATISTICS_DISABLE=1
options=(--tmp-dir "$run/tmp" --TEMP_FOLDER "$run/tmp/work")
rc=0
if [ "$mode" = silent ]; then
    cat > "$run/silent.cfg" <<EOF
# Answers of the sample's silent install.
ACCEPT_EULA=accept
KEST_INSTALL_DIR=$run/target
SAMPLE_INSTALL_TYPE=1
KEST_CUSTOM_DB_DIR=$run/db
EOF
    (cd "$run" && ./setup/engine/install --silent "$run/silent.cfg" "${options[@]}") || rc=$?
else
    (cd "$run" && ./setup/engine/install "${options[@]}") || rc=$?
fi

echo "run-sample.sh: the engine exited with code $rc"
for log in "$run"/tmp/morva.kest.*.log; do
    [ -f "$log" ] && echo "run-sample.sh: log: $log"
done
if [ "$mode" = silent ] && [ -f "$run/target/sample-suite.txt" ]; then
    echo "run-sample.sh: installed: $(cat "$run/target/sample-suite.txt")"
fi
exit "$rc"

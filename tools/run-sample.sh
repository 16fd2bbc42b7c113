#!/usr/bin/env bash
# Sets the machine up, builds the engine and the sample package in build/ (no tests, no
# benchmarks) and runs the engine on the sample package.
#
#   bash tools/run-sample.sh                 a silent install from the sample's silent configuration file
#   bash tools/run-sample.sh --interactive   the same package through the terminal dialogs, the
#                                            architectures and the selection of components among them
#   bash tools/run-sample.sh --list          the components the package offers (a list run)
#
# BUILD_DIR names another build folder than build/.
# The build assembles the package from examples/sample into $BUILD_DIR/examples/sample (the store
# and check.awk in setup/, the engine in setup/engine, silent.cfg); this script runs it there. The
# run's log lies in $BUILD_DIR/examples/sample/tmp; the "installed" file goes to
# $BUILD_DIR/examples/sample/target.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=silent
case "${1:-}" in
    "") ;;
    --interactive)
        mode=interactive
        if [ ! -t 0 ] || [ ! -t 1 ]; then
            echo "run-sample.sh: --interactive needs a terminal" >&2
            exit 2
        fi
        ;;
    --list) mode=list ;;
    *)
        echo "usage: bash tools/run-sample.sh [--interactive | --list]" >&2
        exit 2
        ;;
esac

build=${BUILD_DIR:-build}
# The package manager's output is shown only when the setup fails.
setup_log=$(mktemp)
if ! bash tools/setup.sh >"$setup_log" 2>&1; then
    cat "$setup_log" >&2
    rm -f "$setup_log"
    echo "run-sample.sh: installing the dependencies failed" >&2
    exit 2
fi
rm -f "$setup_log"
cmake -S . -B "$build" -DENGINE_TESTS=OFF -DENGINE_BENCH=OFF >/dev/null
cmake --build "$build" --target sample_package -j"$(nproc)"

run=$(pwd)/$build/examples/sample
for f in setup/install.cab setup/engine/install setup/check.awk silent.cfg; do
    if [ ! -e "$run/$f" ]; then
        echo "run-sample.sh: the build did not assemble $run/$f" >&2
        exit 2
    fi
done
(cd "$run" && ./setup/engine/install --version)

# Every run starts from an empty installation folder and temporary folder (the version request
# above left its install.log in the package folder).
rm -rf "$run/tmp" "$run/target" "$run/db" "$run/install.log"
mkdir -p "$run/tmp/work" "$run/target"

export MORVA_STATISTICS_DISABLE=1
options=(--tmp-dir "$run/tmp" --TEMP_FOLDER "$run/tmp/work")
rc=0
if [ "$mode" = silent ]; then
    (cd "$run" && ./setup/engine/install --silent silent.cfg "${options[@]}") || rc=$?
elif [ "$mode" = list ]; then
    (cd "$run" && ./setup/engine/install --list_components "${options[@]}") || rc=$?
else
    (cd "$run" && ./setup/engine/install --install_dir "$run/target" "${options[@]}") || rc=$?
fi

echo "run-sample.sh: the engine exited with code $rc"
found=
for log in "$run"/tmp/morva.kest.*.log "$run"/install.log; do
    if [ -f "$log" ]; then
        echo "run-sample.sh: log: $log"
        found=1
    fi
done
[ -n "$found" ] || echo "run-sample.sh: no log was written"
if [ -f "$run/target/sample-suite.txt" ]; then
    echo "run-sample.sh: installed: $(cat "$run/target/sample-suite.txt")"
fi
exit "$rc"

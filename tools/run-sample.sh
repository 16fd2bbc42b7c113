#!/usr/bin/env bash
# Sets the machine up, builds the engine and the sample package in build/ (no tests, no
# benchmarks) and runs the engine on the sample package.
#
#   bash tools/run-sample.sh                 a silent install from the sample's silent configuration file
#   bash tools/run-sample.sh --interactive   the same package through the terminal dialogs, the
#                                            architectures and the selection of components among them
#   bash tools/run-sample.sh --list          the components the package offers (a list run)
#   bash tools/run-sample.sh --uninstall     a silent uninstall: removes what an install put there
#
# BUILD_DIR names another build folder than build/.
# The build assembles the package from examples/sample into $BUILD_DIR/examples/sample (the store
# and check.awk in setup/, the engine in setup/engine, the suite's RPM and TGZ packages in
# packages/, silent.cfg); this script runs it there. The suite is installed for real, without the
# rpm tool, into $BUILD_DIR/examples/sample/target (a silent install) and recorded in the package
# database $BUILD_DIR/examples/sample/db; the engine's settings and marker files go to its
# installer data folder ($HOME/morva/.kest/<host>, for root /opt/morva/.kest). An install first
# removes what an earlier run of this script installed. The run's log lies in
# $BUILD_DIR/examples/sample/tmp.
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
    --uninstall) mode=uninstall ;;
    *)
        echo "usage: bash tools/run-sample.sh [--interactive | --list | --uninstall]" >&2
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

export MORVA_STATISTICS_DISABLE=1
engine() {
    (cd "$run" && ./setup/engine/install "$@" --tmp-dir "$run/tmp" --TEMP_FOLDER "$run/tmp/work")
}
# The silent uninstall; its exit code.
uninstall() {
    engine --silent silent.cfg --KEST_MODE uninstall
}
# What the package database holds: one line per package, where it went and how many paths it has.
report() {
    local db found=
    for db in "$run"/db/morva_zqn_products*.db; do
        [ -f "$db" ] || continue
        while IFS=: read -r _ name file location list _; do
            [ -n "$file" ] || continue
            found=1
            local count=0
            [ -f "$run/db/$list" ] && count=$(wc -l <"$run/db/$list")
            echo "run-sample.sh: installed: $name ($file) into $location, $count paths"
        done <"$db"
    done
    [ -n "$found" ] || echo "run-sample.sh: installed: nothing (the package database is empty)"
}

rc=0
if [ "$mode" = uninstall ]; then
    rm -rf "$run/tmp" && mkdir -p "$run/tmp/work"
    uninstall || rc=$?
    echo "run-sample.sh: the engine exited with code $rc"
    report
    exit "$rc"
fi

# An install starts from an empty installation folder: what an earlier run installed is removed
# first (the uninstall also removes the settings and marker files). The temporary folder starts
# empty too (the version request above left its install.log in the package folder).
if [ "$mode" != list ] && compgen -G "$run/db/morva_zqn_products*.db" >/dev/null; then
    rm -rf "$run/tmp" && mkdir -p "$run/tmp/work"
    echo "run-sample.sh: removing the earlier installation first"
    uninstall >/dev/null || true
fi
rm -rf "$run/tmp" "$run/target" "$run/install.log"
mkdir -p "$run/tmp/work"

if [ "$mode" = silent ]; then
    engine --silent silent.cfg || rc=$?
elif [ "$mode" = list ]; then
    engine --list_components || rc=$?
else
    mkdir -p "$run/target"
    engine --install_dir "$run/target" || rc=$?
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
if [ "$mode" != list ]; then
    report
    echo "run-sample.sh: remove it again with: bash tools/run-sample.sh --uninstall"
fi
exit "$rc"

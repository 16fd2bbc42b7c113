#!/usr/bin/env bash
# Runs fuzz targets one after another, a few at a time, each seeded with its corpus, and prints a
# table of what each did:
#
#   fuzz-campaign.sh BUILD_DIR OUT_DIR SECONDS JOBS [TARGET...]
#
# BUILD_DIR holds the fuzz build and its corpora (tools/make-fuzz-corpus.sh BUILD_DIR makes them);
# every target of BUILD_DIR/tests/fuzz runs when none is named. Each target runs SECONDS seconds on
# a copy of its corpus in OUT_DIR/corpus/<target> (the seeds stay as they were made), at most JOBS
# targets at once; its output goes to OUT_DIR/<target>.log and whatever it finds (crash-, leak-,
# timeout-, oom- and slow-unit files) to OUT_DIR/<target>/. The targets that install or unpack
# packages (fuzz_extract, fuzz_nonrpm_install, fuzz_tgz_install), fuzz_options and
# fuzz_process_env run as the user nobody when the campaign runs as root: they reach the code an
# ordinary user's install runs (the installer data folder named after HOME and the host among it),
# and nothing an input names outside their folders can be written.
#
# An input that runs longer than 10 seconds is a finding (a timeout- file): no input of a target
# should come near it.
#
# The table (also OUT_DIR/campaign.md): runs, runs a second, coverage (cov and ft at the end),
# corpus size at the end and findings.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: fuzz-campaign.sh BUILD_DIR OUT_DIR SECONDS JOBS [TARGET...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
seconds=$3 jobs=$4
shift 4
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$build"/tests/fuzz/fuzz_*; do
        [ -x "$f" ] && targets+=("$(basename "$f")")
    done
fi

run_one() {
    local target=$1
    local corpus=$out/corpus/$target
    rm -rf "$corpus" "${out:?}/$target"
    mkdir -p "$corpus" "$out/$target"
    if [ -d "$build/fuzz-corpus/$target" ]; then
        cp -r "$build/fuzz-corpus/$target/." "$corpus/"
    fi
    local as=()
    case $target in
    fuzz_extract | fuzz_nonrpm_install | fuzz_tgz_install | fuzz_options | fuzz_process_env)
        if [ "$(id -u)" = 0 ]; then
            chown -R nobody: "$corpus" "$out/$target"
            as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
        fi
        ;;
    esac
    (cd "$out/$target" && "${as[@]}" "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/$target/" "$corpus") >"$out/$target.log" 2>&1 || true
}
export -f run_one
export build out seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

{
    echo "| target | runs | runs/s | cov | ft | corpus | findings |"
    echo "| --- | ---: | ---: | ---: | ---: | ---: | --- |"
    for target in "${targets[@]}"; do
        log=$out/$target.log
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
        rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
        last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
        cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
        ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
        size=$(find "$out/corpus/$target" -type f | wc -l)
        found=$(find "$out/$target" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' -o -name 'slow-unit-*' \) -printf '%f ' | sed 's/ $//')
        [ -n "$found" ] || found=none
        echo "| $target | ${runs:-?} | ${rate:-?} | ${cov:-?} | ${ft:-?} | $size | $found |"
    done
} | tee "$out/campaign.md"

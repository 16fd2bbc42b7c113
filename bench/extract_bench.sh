#!/usr/bin/env bash
# Times the engine's unpacking of an RPM payload (`tools/unpack`) and its whole install without the
# rpm tool (`tools/nonrpm_install`: the "rpm" provider's installFile with INSTALL_MODE "NONRPM",
# header read, scriptlet files, payload unpacked in place, list file and record) against
# `bsdtar -xf` and `rpm2cpio | cpio -idm`, all into tmpfs, for gzip, xz and zstd payloads of one
# large package, and prints medians, the ratios and the engine's peak memory.
#
#   bash bench/extract_bench.sh
#
# Settings (environment): BENCH_RUNS (timed runs per tool, default 5), BENCH_MB (payload size in
# MB, at least 500), BENCH_WORK (folder for the tree and the packages; kept and reused when given,
# otherwise a temporary folder that is removed), BENCH_SHM (tmpfs folder for the targets, default
# /dev/shm). Needs rpmbuild, rpm2cpio, cpio, bsdtar and GNU time. Never run by CI: it takes minutes.
#
# The package: about BENCH_MB of real files from this machine, text (headers, documentation) and
# binary (shared and static libraries), at least 10,000 files, under one prefix. All three tools
# restore modes and times and leave owners alone (bsdtar and cpio are told so when run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# shellcheck source=bench/bench_packages.sh
. "$ROOT/bench/bench_packages.sh"
bench_settings rpmbuild rpm2cpio cpio bsdtar /usr/bin/time
bench_folders extract_bench

echo "== building the engine (Release)"
cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target unpack nonrpm_install -j3 >/dev/null
UNPACK=$ROOT/build-bench/unpack
INSTALL=$ROOT/build-bench/nonrpm_install

gather_tree
FILES=$(find "$TREE" -type f | wc -l)
BYTES=$(du -sb "$TREE" | cut -f1)
echo "tree: $FILES files, $((BYTES / 1024 / 1024)) MB"
[ "$FILES" -ge 10000 ] || { echo "fewer than 10,000 files" >&2; exit 1; }

OWNER_BSDTAR=()
OWNER_CPIO=()
if [ "$(id -u)" -eq 0 ]; then
    OWNER_BSDTAR=(--no-same-owner)
    OWNER_CPIO=(--no-preserve-owner)
fi

# time_run COMMAND... : runs once in a fresh target; sets SECONDS_TAKEN and PEAK_KB
time_run() {
    local target=$TARGETS/target
    rm -rf "$target" "$TARGETS/db" && mkdir -p "$target"
    local start end
    start=$(date +%s%N)
    (cd "$target" && /usr/bin/time -f '%M' -o "$TARGETS/rss" "$@")
    end=$(date +%s%N)
    SECONDS_TAKEN=$(elapsed "$start" "$end")
    PEAK_KB=$(cat "$TARGETS/rss")
    rm -rf "$target" "$TARGETS/db"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
printf '\n%-6s %9s %9s %9s %9s %11s %11s %12s %12s %10s %11s\n' payload unpack_s install_s bsdtar_s cpio_s \
    decompress_s unpack/bsd install/bsd install/cpio unpack_MB install_MB
for comp in gzip xz zstd; do
    case $comp in
    gzip) macro=w9.gzdio ;;
    xz) macro=w6T4.xzdio ;;
    zstd) macro=w19T4.zstdio ;;
    esac
    rpm=$(build_rpm "bench$comp" "$macro" "$TREE")
    for f in engine install bsdtar cpio peak install_peak floor; do : >"$TARGETS/$f"; done
    for _ in $(seq "$RUNS"); do
        time_run "$UNPACK" "$rpm" .
        echo "$SECONDS_TAKEN" >>"$TARGETS/engine"
        echo "$PEAK_KB" >>"$TARGETS/peak"
        time_run "$INSTALL" "$rpm" "$TARGETS/target" "$TARGETS/db"
        echo "$SECONDS_TAKEN" >>"$TARGETS/install"
        echo "$PEAK_KB" >>"$TARGETS/install_peak"
        time_run bsdtar "${OWNER_BSDTAR[@]}" -xf "$rpm"
        echo "$SECONDS_TAKEN" >>"$TARGETS/bsdtar"
        time_run sh -c 'p=$1; shift; rpm2cpio "$p" | cpio -idm --quiet "$@"' sh "$rpm" "${OWNER_CPIO[@]}"
        echo "$SECONDS_TAKEN" >>"$TARGETS/cpio"
        # The floor of any extraction: decompressing the payload alone (rpm2cpio into /dev/null).
        time_run sh -c 'rpm2cpio "$1" >/dev/null' sh "$rpm"
        echo "$SECONDS_TAKEN" >>"$TARGETS/floor"
    done
    e=$(median <"$TARGETS/engine")
    i=$(median <"$TARGETS/install")
    b=$(median <"$TARGETS/bsdtar")
    c=$(median <"$TARGETS/cpio")
    f=$(median <"$TARGETS/floor")
    peak=$(sort -n "$TARGETS/peak" | tail -1)
    install_peak=$(sort -n "$TARGETS/install_peak" | tail -1)
    printf '%-6s %9.3f %9.3f %9.3f %9.3f %11.3f %11s %12s %12s %10s %11s\n' "$comp" "$e" "$i" "$b" "$c" "$f" \
        "$(ratio "$e" "$b")" "$(ratio "$i" "$b")" "$(ratio "$i" "$c")" "$(mb "$peak")" "$(mb "$install_peak")"
done

# Peak memory against payload size: a package of every third file.
SMALL=$WORK/third
if [ ! -d "$SMALL" ]; then
    mkdir -p "$SMALL"
    (cd "$TREE" && find . -type f | LC_ALL=C sort | awk 'NR % 3 == 0' | tar -cf - --no-recursion -T - | tar -xf - -C "$SMALL")
fi
small_rpm=$(build_rpm benchthird w19T4.zstdio "$SMALL")
big_rpm=$WORK/rpm-benchzstd/top/RPMS/noarch/benchzstd-1.0-1.noarch.rpm
time_run "$UNPACK" "$small_rpm" .
small_kb=$PEAK_KB
time_run "$UNPACK" "$big_rpm" .
big_kb=$PEAK_KB
time_run "$INSTALL" "$small_rpm" "$TARGETS/target" "$TARGETS/db"
small_install_kb=$PEAK_KB
time_run "$INSTALL" "$big_rpm" "$TARGETS/target" "$TARGETS/db"
big_install_kb=$PEAK_KB
small_mb=$(($(du -sb "$SMALL" | cut -f1) / 1024 / 1024))
printf '\nengine peak memory (zstd), unpack:  %s MB payload -> %s MB, %s MB payload -> %s MB\n' \
    "$small_mb" "$(mb "$small_kb")" "$((BYTES / 1024 / 1024))" "$(mb "$big_kb")"
printf 'engine peak memory (zstd), install: %s MB payload -> %s MB, %s MB payload -> %s MB\n' \
    "$small_mb" "$(mb "$small_install_kb")" "$((BYTES / 1024 / 1024))" "$(mb "$big_install_kb")"
echo "runs per tool: $RUNS (median); targets in $SHM; load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"

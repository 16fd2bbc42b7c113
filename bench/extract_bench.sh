#!/usr/bin/env bash
# Times the engine on one large RPM package, for gzip, xz and zstd payloads, beside `bsdtar -xf`
# and `rpm2cpio | cpio -idm` of the same file, all into a folder on a disk file system, each timed
# until `sync -f` of its folder returns (the time until the files are on disk, for every tool
# alike: the engine flushes its own files, the others leave that to the sync), in turns within one
# run, and prints medians, ratios and the engine's peak memory:
#   unpack   the payload unpacked in place (`tools/unpack`, the engine's extraction alone);
#   engine   the whole silent engine run that installs the package without the rpm tool through
#            the sample's wizard (start-up, checks, the install, settings and marker files);
#   action   the install action alone within that run (its start and finish log lines);
#   floor    decompressing the payload alone (rpm2cpio into /dev/null).
#
#   bash bench/extract_bench.sh
#
# Settings (environment): BENCH_RUNS (timed runs per tool, default 5), BENCH_MB (payload size in
# MB, default 200: about 8,000 files), BENCH_WORK (folder for the tree and the packages; kept and
# reused when given, otherwise a temporary folder that is removed), BENCH_DISK (folder for the
# targets on a disk file system, default /var/tmp; tmpfs is refused). Needs rpmbuild, rpm2cpio, cpio, bsdtar and GNU time. Never run by CI:
# it takes minutes.
#
# All tools restore modes and times and leave owners alone (bsdtar and cpio are told so when run as
# root; the engine then runs as "nobody").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# shellcheck source=bench/bench_packages.sh
. "$ROOT/bench/bench_packages.sh"
bench_settings rpmbuild rpm2cpio cpio bsdtar /usr/bin/time setpriv
bench_folders extract_bench
engine_settings

echo "== building the engine and the sample package (Release)"
cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target unpack sample_package -j3 >/dev/null
UNPACK=$ROOT/build-bench/unpack

gather_tree
FILES=$(find "$TREE" -type f | wc -l)
BYTES=$(du -sb "$TREE" | cut -f1)
echo "tree: $FILES files, $((BYTES / 1024 / 1024)) MB"

OWNER_CPIO=()
[ "$(id -u)" -ne 0 ] || OWNER_CPIO=(--no-preserve-owner)

# time_run COMMAND... : runs once in a fresh target; sets SECONDS_TAKEN and PEAK_KB
time_run() {
    local target=$TARGETS/target
    rm -rf "$target" && mkdir -p "$target"
    local start end
    start=$(date +%s%N)
    (cd "$target" && /usr/bin/time -f '%M' -o "$TARGETS/rss" "$@")
    sync -f "$target"
    end=$(date +%s%N)
    SECONDS_TAKEN=$(elapsed "$start" "$end")
    PEAK_KB=$(tail -1 "$TARGETS/rss")
    rm -rf "$target"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
printf '\n%-6s %8s %8s %8s %8s %8s %8s %11s %11s %11s %9s %9s\n' payload unpack_s engine_s action_s bsdtar_s \
    cpio_s floor_s engine/bsd engine/cpio action/bsd unpack_MB engine_MB
for comp in gzip xz zstd; do
    case $comp in
    gzip) macro=w9.gzdio ;;
    xz) macro=w6T4.xzdio ;;
    zstd) macro=w19T4.zstdio ;;
    esac
    rpm=$(build_rpm "bench$comp" "$macro" "$TREE")
    echo "bench_$comp rpm bench$comp $rpm" | suite_package "$WORK/pkg-$comp"
    for f in unpack engine action bsdtar cpio floor peak engine_peak; do : >"$TARGETS/$f"; done
    for _ in $(seq "$RUNS"); do
        time_run "$UNPACK" "$rpm" .
        echo "$SECONDS_TAKEN" >>"$TARGETS/unpack"
        echo "$PEAK_KB" >>"$TARGETS/peak"
        engine_run "$WORK/pkg-$comp"
        echo "$WHOLE_SECONDS" >>"$TARGETS/engine"
        echo "$ACTION_SECONDS" >>"$TARGETS/action"
        echo "$PEAK_KB" >>"$TARGETS/engine_peak"
        bsdtar_run "$rpm"
        echo "$BSDTAR_SECONDS" >>"$TARGETS/bsdtar"
        time_run sh -c 'p=$1; shift; rpm2cpio "$p" | cpio -idm --quiet "$@"' sh "$rpm" "${OWNER_CPIO[@]}"
        echo "$SECONDS_TAKEN" >>"$TARGETS/cpio"
        time_run sh -c 'rpm2cpio "$1" >/dev/null' sh "$rpm"
        echo "$SECONDS_TAKEN" >>"$TARGETS/floor"
    done
    u=$(median <"$TARGETS/unpack")
    e=$(median <"$TARGETS/engine")
    a=$(median <"$TARGETS/action")
    b=$(median <"$TARGETS/bsdtar")
    c=$(median <"$TARGETS/cpio")
    f=$(median <"$TARGETS/floor")
    peak=$(sort -n "$TARGETS/peak" | tail -1)
    engine_peak=$(sort -n "$TARGETS/engine_peak" | tail -1)
    printf '%-6s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %11s %11s %11s %9s %9s\n' "$comp" "$u" "$e" "$a" "$b" "$c" "$f" \
        "$(ratio "$e" "$b")" "$(ratio "$e" "$c")" "$(ratio "$a" "$b")" "$(mb "$peak")" "$(mb "$engine_peak")"
done

# Peak memory against payload size: a package of every third file, for each payload.
SMALL=$WORK/third
if [ ! -d "$SMALL" ]; then
    mkdir -p "$SMALL"
    (cd "$TREE" && find . -type f | LC_ALL=C sort | awk 'NR % 3 == 0' | tar -cf - --no-recursion -T - | tar -xf - -C "$SMALL")
fi
small_mb=$(($(du -sb "$SMALL" | cut -f1) / 1024 / 1024))
echo
for comp in gzip zstd; do
    macro=$([ "$comp" = gzip ] && echo w9.gzdio || echo w19T4.zstdio)
    small_rpm=$(build_rpm "benchthird$comp" "$macro" "$SMALL")
    big_rpm=$WORK/rpm-bench$comp/top/RPMS/noarch/bench$comp-1.0-1.noarch.rpm
    time_run "$UNPACK" "$small_rpm" .
    small_kb=$PEAK_KB
    time_run "$UNPACK" "$big_rpm" .
    big_kb=$PEAK_KB
    echo "bench_third rpm benchthird$comp $small_rpm" | suite_package "$WORK/pkg-third$comp"
    engine_run "$WORK/pkg-third$comp"
    small_engine_kb=$PEAK_KB
    engine_run "$WORK/pkg-$comp"
    big_engine_kb=$PEAK_KB
    printf 'peak memory (%s), unpack: %s MB payload -> %s MB, %s MB payload -> %s MB; engine run: %s MB, %s MB\n' \
        "$comp" "$small_mb" "$(mb "$small_kb")" "$((BYTES / 1024 / 1024))" "$(mb "$big_kb")" \
        "$(mb "$small_engine_kb")" "$(mb "$big_engine_kb")"
done
echo "runs per tool: $RUNS (median), each until sync -f of its folder returned; targets in $DISK ($(stat -f -c %T "$DISK")); load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Times silent installs through the sample's wizard without the rpm tool, the whole engine run and
# its install action alone ("kest_install_selected_products", from its start line to its finish
# line in the engine's log), beside `bsdtar -xf` of the same package files, in turns within one
# run, all into a folder on a disk file system, the whole run and bsdtar each timed until `sync -f`
# of its folder returns (the time until the files are on disk), and prints the medians:
#   one file   a suite of one RPM package (gzip) holding one small file: what a run costs beyond
#              unpacking, the engine's fixed cost; also the flushes it makes and the processes it
#              starts, counted in one more run under strace (when there is one);
#   sample     the sample suite (tools/run-sample.sh's silent install: the typical selection's two
#              RPM and two TGZ packages);
#   large      a suite of two products, every other file of the tree of bench/bench_packages.sh in
#              an RPM package (gzip) and the rest in a gzip tar archive: for each the free-space
#              probe, the unpacking, the list file and the database record, at the end the
#              settings and marker files.
#
#   bash bench/install_bench.sh
#
# Settings (environment): BENCH_RUNS (timed runs, default 5), BENCH_MB (tree size in MB, default
# 200), BENCH_WORK (folder for the tree and the packages; kept and reused when given, otherwise a
# temporary folder that is removed), BENCH_DISK (folder for the targets on a disk file system,
# default /var/tmp; tmpfs is refused).
# Needs rpmbuild and bsdtar. Never run by CI: it takes minutes. Run as root, the engine runs as
# "nobody" (setpriv), so that its settings stay in the benchmark's folders.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# shellcheck source=bench/bench_packages.sh
. "$ROOT/bench/bench_packages.sh"
bench_settings rpmbuild bsdtar cpio /usr/bin/time setpriv
bench_folders install_bench
engine_settings

echo "== building the engine and the sample package (Release)"
cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target sample_package -j3 >/dev/null

# One file.
mkdir -p "$WORK/onefile"
head -c 65536 /usr/include/stdio.h >"$WORK/onefile/readme.txt" 2>/dev/null || seq 1 10000 >"$WORK/onefile/readme.txt"
ONE=$(build_rpm benchone w9.gzdio "$WORK/onefile")
echo "bench_one rpm benchone $ONE" | suite_package "$WORK/pkg-one"

# The sample suite and the files its typical selection installs.
sample_package "$WORK/pkg-sample"
SAMPLE_FILES=()
for f in "$WORK"/pkg-sample/packages/*; do
    case $(basename "$f") in
    sample-studio-core-* | sample-studio-runtime-* | sample-studio-samples-* | sample-tools-cli-*)
        SAMPLE_FILES+=("$f") ;;
    esac
done

# The large pair: the two halves of the tree, as hard links (no second copy of the data).
gather_tree
if [ ! -f "$WORK/halves.done" ]; then
    rm -rf "$WORK/half-rpm" "$WORK/half-tgz"
    mkdir -p "$WORK/half-rpm" "$WORK/half-tgz"
    (cd "$TREE" && find . -type f | LC_ALL=C sort | awk 'NR % 2 == 1' | cpio -pdl --quiet "$WORK/half-rpm")
    (cd "$TREE" && find . -type f | LC_ALL=C sort | awk 'NR % 2 == 0' | cpio -pdl --quiet "$WORK/half-tgz")
    touch "$WORK/halves.done"
fi
RPM=$(build_rpm benchinstrpm w9.gzdio "$WORK/half-rpm")
TGZ=$WORK/benchinsttgz-1.0.tgz
if [ ! -f "$TGZ" ]; then
    echo "== packing the archive" >&2
    tar -C "$WORK/half-tgz" -czf "$TGZ.part" . && mv "$TGZ.part" "$TGZ"
fi
printf '%s\n' "bench_rpm rpm benchinstrpm $RPM" "bench_tgz tgz benchinsttgz $TGZ" | suite_package "$WORK/pkg-large"
echo "large: $(find "$TREE" -type f | wc -l) files, $(($(du -sb "$TREE" | cut -f1) / 1024 / 1024)) MB in" \
    "$(basename "$RPM") ($(($(stat -c %s "$RPM") / 1024 / 1024)) MB) and $(basename "$TGZ")" \
    "($(($(stat -c %s "$TGZ") / 1024 / 1024)) MB)"

# case NAME PKG "ANSWER..." FILE...: RUNS engine runs and bsdtar runs in turns; prints the medians.
case_run() {
    local name=$1 pkg=$2 answers=$3
    shift 3
    local i
    : >"$WORK/action" && : >"$WORK/whole" && : >"$WORK/bsdtar"
    for i in $(seq "$RUNS"); do
        # shellcheck disable=SC2086
        engine_run "$pkg" $answers
        bsdtar_run "$@"
        echo "$ACTION_SECONDS" >>"$WORK/action"
        echo "$WHOLE_SECONDS" >>"$WORK/whole"
        echo "$BSDTAR_SECONDS" >>"$WORK/bsdtar"
    done
    local a w b
    a=$(median <"$WORK/action")
    w=$(median <"$WORK/whole")
    b=$(median <"$WORK/bsdtar")
    printf '%-9s whole engine run %7.3fs, install action %7.3fs, bsdtar -xf %7.3fs; whole run beyond bsdtar %+.3fs, action/bsdtar %s\n' \
        "$name" "$w" "$a" "$b" "$(awk -v w="$w" -v b="$b" 'BEGIN { print w - b }')" "$(ratio "$a" "$b")"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "one file: $(engine_counts "$WORK/pkg-one")"
case_run "one file" "$WORK/pkg-one" "" "$ONE"
case_run sample "$WORK/pkg-sample" "SAMPLE_INSTALL_TYPE=1 COMPONENTS=DEFAULTS" "${SAMPLE_FILES[@]}"
case_run large "$WORK/pkg-large" "" "$RPM" "$TGZ"
echo "medians of $RUNS runs, each until sync -f of its folder returned; targets in $DISK ($(stat -f -c %T "$DISK")); load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$WORK/action" "$WORK/whole" "$WORK/bsdtar"

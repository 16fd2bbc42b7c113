#!/usr/bin/env bash
# Times the engine's install action alone ("kest_install_selected_products": from its start line to
# its finish line in the engine's log, so the wizard's other steps do not count) on a large payload,
# beside `bsdtar -xf` of the same package files, all into tmpfs, and prints the medians, the ratio
# and the engine's own share beyond the unpacking.
#
#   bash bench/install_bench.sh
#
# The payload: the tree of bench/bench_packages.sh (about BENCH_MB of real files of this machine,
# at least 10,000), every other file in an RPM package with a gzip payload and the rest in a gzip
# tar archive. A suite of two products, one component each, puts them into the installation folder
# through the sample package's wizard (a silent install without the rpm tool): for each the
# free-space probe, the unpacking, the list file and the database record; at the end the settings
# and marker files. bsdtar unpacks the same two files one after the other.
#
# Settings (environment): BENCH_RUNS (timed runs, default 5), BENCH_MB (tree size in MB, at least
# 500), BENCH_WORK (folder for the tree and the packages; kept and reused when given, otherwise a
# temporary folder that is removed), BENCH_SHM (tmpfs folder for the targets, default /dev/shm).
# Needs rpmbuild and bsdtar. Never run by CI: it takes minutes. Run as root, the engine runs as
# "nobody" (setpriv), so that its settings stay in the benchmark's folders.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# shellcheck source=bench/bench_packages.sh
. "$ROOT/bench/bench_packages.sh"
bench_settings rpmbuild bsdtar cpio
bench_folders install_bench

echo "== building the engine and the sample package (Release)"
cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DENGINE_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-bench" --target sample_package -j3 >/dev/null

gather_tree

# The two halves of the tree, as hard links (no second copy of the data).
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
FILES=$(find "$TREE" -type f | wc -l)
RPM_MB=$(($(du -sb "$WORK/half-rpm" | cut -f1) / 1024 / 1024 + 1))
TGZ_MB=$(($(du -sb "$WORK/half-tgz" | cut -f1) / 1024 / 1024 + 1))
echo "payload: $FILES files, $RPM_MB MB in $(basename "$RPM") ($(($(stat -c %s "$RPM") / 1024 / 1024)) MB)," \
    "$TGZ_MB MB in $(basename "$TGZ") ($(($(stat -c %s "$TGZ") / 1024 / 1024)) MB)"
[ "$FILES" -ge 10000 ] || { echo "fewer than 10,000 files" >&2; exit 1; }

# The package: the sample's setup (engine, store, wizard) with the benchmark suite's media
# configuration and package files.
PKG=$WORK/pkg
rm -rf "$PKG" && mkdir -p "$PKG/packages"
cp -R "$ROOT/build-bench/examples/sample/setup" "$PKG/"
ln -f "$RPM" "$PKG/packages/" 2>/dev/null || cp "$RPM" "$PKG/packages/"
ln -f "$TGZ" "$PKG/packages/" 2>/dev/null || cp "$TGZ" "$PKG/packages/"
component() { # ID NAME ABBR TYPE CODE FILE MB SUBDIR
    cat <<EOF
  <Product id="$1" platform="QX32;MORVA64">
    <Name>$2</Name>
    <GUID>7d0b6a52-3c1e-4f7a-9b1d-00000000010$1</GUID>
    <InstallSubdir>$8</InstallSubdir>
    <Component id="1" platform="QX32;MORVA64" mandatory="1">
      <Name>$2 payload</Name>
      <Abbr>$3</Abbr>
      <Type>$4</Type>
      <RPMProductCode>$5</RPMProductCode>
      <RPMProductRelease>1</RPMProductRelease>
      <Version>1.0</Version>
      <RPMFileDir>\${PACKAGE_DIR}/packages</RPMFileDir>
      <NONRPMProductCode>$6</NONRPMProductCode>
      <Data>$7</Data>
      <Selected>1</Selected>
    </Component>
  </Product>
EOF
}
{
    echo '<MediaConfig>'
    echo '  <Name>Install benchmark</Name>'
    echo '  <GUID>7d0b6a52-3c1e-4f7a-9b1d-000000000001</GUID>'
    component 1 "Bench RPM" bench_rpm rpm benchinstrpm "$(basename "$RPM")" "$RPM_MB" /rpm
    component 2 "Bench TGZ" bench_tgz tgz benchinsttgz "$(basename "$TGZ")" "$TGZ_MB" /tgz
    echo '</MediaConfig>'
} >"$PKG/mediaconfig.xml"

RUN_AS=()
OWNER_BSDTAR=()
if [ "$(id -u)" -eq 0 ]; then
    RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    OWNER_BSDTAR=(--no-same-owner)
    chmod 0755 "$WORK" "$TARGETS"
fi

# The seconds between two "HH:MM:SS:mmm : " log lines.
action_seconds() {
    awk -F' : ' '
        function at(stamp,  p) { split(stamp, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] + p[4] / 1000 }
        /kest_install_selected_products: start/ { start = at($1) }
        /kest_install_selected_products: finish/ { end = at($1) }
        END { if (end < start) end += 86400; printf "%.3f", end - start }' "$1"
}

# engine_run: one silent install into a fresh target; sets ACTION_SECONDS and WHOLE_SECONDS.
engine_run() {
    rm -rf "$TARGETS/run" && mkdir -p "$TARGETS/run/tmp/work" "$TARGETS/run/home"
    cat >"$TARGETS/run/silent.cfg" <<EOF
ACCEPT_EULA=accept
KEST_INSTALL_DIR=$TARGETS/run/target
COMPONENTS=ALL
NONRPM_DB_DIR=$TARGETS/run/db
KEST_CUSTOM_DB_DIR=$TARGETS/run/db
EOF
    [ ${#RUN_AS[@]} -eq 0 ] || chown -R 65534:65534 "$TARGETS/run"
    local start end rc=0
    start=$(date +%s%N)
    (cd "$TARGETS/run" && "${RUN_AS[@]}" env HOME="$TARGETS/run/home" MORVA_STATISTICS_DISABLE=1 \
        "$PKG/setup/engine/install" --silent silent.cfg --tmp-dir "$TARGETS/run/tmp" \
        --TEMP_FOLDER "$TARGETS/run/tmp/work" >"$TARGETS/out.txt" 2>&1) || rc=$?
    end=$(date +%s%N)
    local log
    log=$(ls "$TARGETS"/run/tmp/morva.kest.*.log)
    if [ "$rc" -ne 0 ] || ! grep -q "kest_install_selected_products: finish" "$log"; then
        cat "$TARGETS/out.txt" >&2
        echo "the engine's install failed (exit code $rc); log: $log" >&2
        cp "$log" "$WORK/failed-run.log"
        exit 1
    fi
    ACTION_SECONDS=$(action_seconds "$log")
    WHOLE_SECONDS=$(elapsed "$start" "$end")
    rm -rf "$TARGETS/run"
}

# bsdtar_run: both files unpacked one after the other into a fresh target; sets BSDTAR_SECONDS.
bsdtar_run() {
    rm -rf "$TARGETS/ref" && mkdir -p "$TARGETS/ref/rpm" "$TARGETS/ref/tgz"
    local start end
    start=$(date +%s%N)
    bsdtar "${OWNER_BSDTAR[@]}" -xf "$RPM" -C "$TARGETS/ref/rpm"
    bsdtar "${OWNER_BSDTAR[@]}" -xf "$TGZ" -C "$TARGETS/ref/tgz"
    end=$(date +%s%N)
    BSDTAR_SECONDS=$(elapsed "$start" "$end")
    rm -rf "$TARGETS/ref"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$WORK/action" && : >"$WORK/whole" && : >"$WORK/bsdtar"
for i in $(seq "$RUNS"); do
    engine_run
    bsdtar_run
    echo "$ACTION_SECONDS" >>"$WORK/action"
    echo "$WHOLE_SECONDS" >>"$WORK/whole"
    echo "$BSDTAR_SECONDS" >>"$WORK/bsdtar"
    printf 'run %d: install action %ss (whole engine run %ss), bsdtar %ss\n' "$i" "$ACTION_SECONDS" "$WHOLE_SECONDS" \
        "$BSDTAR_SECONDS"
done
a=$(median <"$WORK/action")
w=$(median <"$WORK/whole")
b=$(median <"$WORK/bsdtar")
printf '\nmedians of %d runs: install action %.3fs, bsdtar -xf %.3fs, ratio %s (engine overhead beyond unpacking %s%%); whole engine run %.3fs\n' \
    "$RUNS" "$a" "$b" "$(ratio "$a" "$b")" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (a / b - 1) * 100 }')" "$w"
echo "targets in $SHM; load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$WORK/action" "$WORK/whole" "$WORK/bsdtar"

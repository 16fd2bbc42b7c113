# Package builder shared by the benchmark scripts (sourced, not run): their settings, a tree of real
# files from this machine, RPM packages of a tree, timings, medians and ratios.
#
# The caller calls bench_settings, bench_folders, then gather_tree.

# bench_settings TOOL...: RUNS, MB and DISK from BENCH_RUNS (default 5), BENCH_MB (default 200, at
# least 50) and BENCH_DISK (default /var/tmp: the folder the targets go into, on a disk file
# system, never tmpfs, since what is timed is the time until the files are on disk); the script
# ends when MB is too small, DISK is tmpfs or a tool is missing.
bench_settings() {
    RUNS=${BENCH_RUNS:-5}
    MB=${BENCH_MB:-200}
    DISK=${BENCH_DISK:-/var/tmp}
    [ "$MB" -ge 50 ] || { echo "BENCH_MB must be at least 50" >&2; exit 2; }
    case $(stat -f -c %T "$DISK") in
    tmpfs | ramfs) echo "BENCH_DISK $DISK is $(stat -f -c %T "$DISK"): the targets need a disk file system" >&2; exit 2 ;;
    esac
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
    done
}

# bench_folders NAME: sets WORK (the tree and the packages: BENCH_WORK, kept and reused, or a new
# temporary folder) and TARGETS (a new folder in $DISK), both removed at exit unless given.
bench_folders() {
    if [ -n "${BENCH_WORK:-}" ]; then
        WORK=$BENCH_WORK
        mkdir -p "$WORK"
    else
        WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/$1.XXXXXX")
    fi
    TARGETS=$(mktemp -d "$DISK/$1.XXXXXX")
    trap bench_cleanup EXIT
}

bench_cleanup() {
    rm -rf "$TARGETS"
    [ -n "${BENCH_WORK:-}" ] || rm -rf "$WORK"
}

# Regular readable files of a folder that have no other names (a hard-linked file would be
# stored once), in a fixed order, until `budget` bytes.
pick() {
    find "$1" -type f -readable -links 1 -printf '%s\t%p\n' 2>/dev/null | LC_ALL=C sort -t$'\t' -k2 |
        awk -F'\t' -v budget="$2" 'sum < budget + 0 { sum += $1; print $2 }'
}

# gather_tree: fills $WORK/tree with about $MB MB of files, once (kept and reused while
# $WORK/tree.done exists): about a quarter text (headers, documentation: many small files), the
# rest binary (shared and static libraries: fewer, larger ones). Sets TREE.
gather_tree() {
    TREE=$WORK/tree
    if [ ! -f "$WORK/tree.done" ]; then
        echo "== gathering about $MB MB of files" >&2
        rm -rf "$TREE" && mkdir -p "$TREE"
        local unit=$((MB * 1024 * 1024 / 100))
        {
            pick /usr/include $((20 * unit))
            pick /usr/share/doc $((3 * unit))
            pick /usr/share/man $((3 * unit))
            pick /usr/lib/x86_64-linux-gnu $((74 * unit))
        } >"$WORK/files"
        tar -cf - --no-recursion -T "$WORK/files" 2>/dev/null | tar -xf - -C "$TREE"
        chmod -R u+rwX,go+rX "$TREE"
        touch "$WORK/tree.done"
    fi
}

# build_rpm NAME PAYLOAD_MACRO TREE: the path of the package NAME-1.0-1.noarch.rpm (prefix
# /opt/benchpkg) holding TREE, built by rpmbuild in $WORK/rpm-NAME unless it is there already.
build_rpm() {
    local name=$1 payload=$2 tree=$3 dir=$WORK/rpm-$1
    local rpm=$dir/top/RPMS/noarch/$name-1.0-1.noarch.rpm
    if [ ! -f "$rpm" ]; then
        echo "== building $name ($payload)" >&2
        rm -rf "$dir" && mkdir -p "$dir/home" "$dir/top" "$dir/tmp"
        cat >"$dir/home/.rpmmacros" <<EOF
%_topdir $dir/top
%_tmppath $dir/tmp
%_binary_payload $payload
%__os_install_post %{nil}
%debug_package %{nil}
%_build_id_links none
%_binaries_in_noarch_packages_terminate_build 0
EOF
        cat >"$dir/$name.spec" <<EOF
Name: $name
Version: 1.0
Release: 1
Summary: benchmark package
License: none
BuildArch: noarch
AutoReqProv: no
Prefix: /opt/benchpkg
%description
Benchmark package.
%install
mkdir -p %{buildroot}/opt/benchpkg
cp -a $tree/. %{buildroot}/opt/benchpkg/
%files
/opt/benchpkg
EOF
        HOME=$dir/home rpmbuild -bb --quiet "$dir/$name.spec" >"$dir/rpmbuild.log" 2>&1 ||
            { cat "$dir/rpmbuild.log" >&2; exit 1; }
    fi
    echo "$rpm"
}

# elapsed START END: the seconds between two `date +%s%N` readings, with three decimals
elapsed() { awk -v ns=$(($2 - $1)) 'BEGIN { printf "%.3f", ns / 1e9 }'; }

# median of numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ratio A B: A / B with two decimals; mb KB: megabytes with one decimal
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The engine's silent runs ----------------------------------------------------------------------

# engine_settings: RUN_AS and OWNER_BSDTAR. Run as root, the engine runs as "nobody" (setpriv) so
# that its settings stay in the benchmark's folders, and bsdtar leaves owners alone as the engine
# does.
engine_settings() {
    RUN_AS=()
    OWNER_BSDTAR=()
    if [ "$(id -u)" -eq 0 ]; then
        RUN_AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        OWNER_BSDTAR=(--no-same-owner)
        chmod 0755 "$WORK" "$TARGETS"
    fi
}

# suite_package PKG: makes the package folder PKG from the sample's setup of build-bench (engine,
# store, wizard), with one product of one component for each line "ABBR TYPE CODE FILE" on standard
# input (TYPE rpm or tgz, CODE the product code, FILE the package file, linked into PKG/packages).
suite_package() {
    local pkg=$1 abbr type code file n=0
    rm -rf "$pkg" && mkdir -p "$pkg/packages"
    cp -R "$ROOT/build-bench/examples/sample/setup" "$pkg/"
    {
        echo '<MediaConfig>'
        echo '  <Name>Benchmark suite</Name>'
        echo '  <GUID>7d0b6a52-3c1e-4f7a-9b1d-000000000001</GUID>'
        while read -r abbr type code file; do
            n=$((n + 1))
            ln -f "$file" "$pkg/packages/" 2>/dev/null || cp "$file" "$pkg/packages/"
            cat <<EOF
  <Product id="$n" platform="QX32;MORVA64">
    <Name>Bench $abbr</Name>
    <GUID>7d0b6a52-3c1e-4f7a-9b1d-00000000010$n</GUID>
    <InstallSubdir>/$abbr</InstallSubdir>
    <Component id="1" platform="QX32;MORVA64" mandatory="1">
      <Name>Bench $abbr payload</Name>
      <Abbr>$abbr</Abbr>
      <Type>$type</Type>
      <RPMProductCode>$code</RPMProductCode>
      <RPMProductRelease>1</RPMProductRelease>
      <Version>1.0</Version>
      <RPMFileDir>\${PACKAGE_DIR}/packages</RPMFileDir>
      <NONRPMProductCode>$(basename "$file")</NONRPMProductCode>
      <Data>$(($(stat -c %s "$file") / 1024 / 1024 * 4 + 1))</Data>
      <Selected>1</Selected>
    </Component>
  </Product>
EOF
        done
        echo '</MediaConfig>'
    } >"$pkg/mediaconfig.xml"
}

# sample_package PKG: the sample suite as build-bench assembled it (setup and packages), copied to PKG.
sample_package() {
    rm -rf "$1" && mkdir -p "$1"
    cp -R "$ROOT/build-bench/examples/sample/setup" "$ROOT/build-bench/examples/sample/packages" "$1/"
}

# The seconds between the install action's start and finish lines ("HH:MM:SS:mmm : ") of a log.
action_seconds() {
    awk -F' : ' '
        function at(stamp,  p) { split(stamp, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] + p[4] / 1000 }
        /kest_install_selected_products: start/ { start = at($1) }
        /kest_install_selected_products: finish/ { end = at($1) }
        END { if (end < start) end += 86400; printf "%.3f", end - start }' "$1"
}

# run_folder RUN [ANSWER...]: a fresh folder RUN for one silent install, with its answer file
# silent.cfg (the answer lines given, default every component), an installation folder and a
# database of its own; given to the engine's user.
run_folder() {
    local run=$1
    shift
    rm -rf "$run" && mkdir -p "$run/tmp/work" "$run/home"
    {
        echo "ACCEPT_EULA=accept"
        echo "KEST_INSTALL_DIR=$run/target"
        echo "NONRPM_DB_DIR=$run/db"
        echo "KEST_CUSTOM_DB_DIR=$run/db"
        if [ $# -eq 0 ]; then echo "COMPONENTS=ALL"; else printf '%s\n' "$@"; fi
    } >"$run/silent.cfg"
    [ ${#RUN_AS[@]} -eq 0 ] || chown -R 65534:65534 "$run"
}

# engine_run PKG [ANSWER...]: one silent install of the package folder PKG into a fresh folder of
# $TARGETS: the answer lines given (default: every component), an installation folder and a
# database of the run's own. Sets WHOLE_SECONDS (the engine's whole run, until `sync -f` of its
# folder returns, as for every tool), ACTION_SECONDS (its install action alone) and PEAK_KB; a
# failed run ends the script.
engine_run() {
    local pkg=$1 run=$TARGETS/run
    shift
    run_folder "$run" "$@"
    local start end rc=0
    start=$(date +%s%N)
    # Other engines of the same user may run meanwhile (a test suite, say): the sample's stop for
    # "another installer" is left out, as the tests leave it out.
    (cd "$run" && "${RUN_AS[@]}" env HOME="$run/home" MORVA_STATISTICS_DISABLE=1 /usr/bin/time -f '%M' \
        -o "$run/rss" "$pkg/setup/engine/install" --silent silent.cfg --tmp-dir "$run/tmp" \
        --TEMP_FOLDER "$run/tmp/work" --ignore_marker_file >"$run/out.txt" 2>&1) || rc=$?
    sync -f "$run"
    end=$(date +%s%N)
    local log
    log=$(ls "$run"/tmp/morva.kest.*.log)
    if [ "$rc" -ne 0 ] || ! grep -q "kest_install_selected_products: finish" "$log"; then
        cat "$run/out.txt" >&2
        echo "the engine's install failed (exit code $rc); log: $log" >&2
        cp "$log" "$WORK/failed-run.log"
        exit 1
    fi
    ACTION_SECONDS=$(action_seconds "$log")
    WHOLE_SECONDS=$(elapsed "$start" "$end")
    PEAK_KB=$(tail -1 "$run/rss")
    rm -rf "$run"
}

# engine_counts PKG [ANSWER...]: one silent install as engine_run makes it, under strace: prints
# the flushes it made (fsync, fdatasync, syncfs) and the processes it started (successful execve
# calls, the engine's own included), or a note when strace is missing.
engine_counts() {
    local pkg=$1 run=$TARGETS/run
    shift
    if ! command -v strace >/dev/null; then
        echo "no strace here: flushes and processes not counted"
        return
    fi
    run_folder "$run" "$@"
    (cd "$run" && strace -f -qq -o "$TARGETS/strace" -e trace=fsync,fdatasync,syncfs,execve -e status=successful \
        "${RUN_AS[@]}" env HOME="$run/home" MORVA_STATISTICS_DISABLE=1 "$pkg/setup/engine/install" --silent \
        silent.cfg --tmp-dir "$run/tmp" --TEMP_FOLDER "$run/tmp/work" --ignore_marker_file >/dev/null 2>&1) || true
    # The programs that start the engine (setpriv, env) are not its processes.
    echo "$(grep -cE ' (fsync|fdatasync|syncfs)\(' "$TARGETS/strace") flushes" \
        "($(grep -cE ' fdatasync\(' "$TARGETS/strace") fdatasync, $(grep -cE ' fsync\(' "$TARGETS/strace") fsync," \
        "$(grep -cE ' syncfs\(' "$TARGETS/strace") syncfs)," \
        "$(($(grep -cE ' execve\(' "$TARGETS/strace") - ${#RUN_AS[@]} / 4 - 1)) processes"
    rm -rf "$run" "$TARGETS/strace"
}

# bsdtar_run FILE...: the files unpacked one after the other by bsdtar, each into a fresh folder,
# until `sync -f` of the folder returns; sets BSDTAR_SECONDS.
bsdtar_run() {
    local ref=$TARGETS/ref file n=0 start end
    rm -rf "$ref" && mkdir -p "$ref"
    for file in "$@"; do mkdir -p "$ref/$((n += 1))"; done
    n=0
    start=$(date +%s%N)
    for file in "$@"; do
        bsdtar "${OWNER_BSDTAR[@]}" -xf "$file" -C "$ref/$((n += 1))"
    done
    sync -f "$ref"
    end=$(date +%s%N)
    BSDTAR_SECONDS=$(elapsed "$start" "$end")
    rm -rf "$ref"
}

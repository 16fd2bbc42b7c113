# Package builder shared by the benchmark scripts (sourced, not run): their settings, a tree of real
# files from this machine, RPM packages of a tree, timings, medians and ratios.
#
# The caller calls bench_settings, bench_folders, then gather_tree.

# bench_settings TOOL...: RUNS, MB and SHM from BENCH_RUNS (default 5), BENCH_MB (default 550, at
# least 500) and BENCH_SHM (default /dev/shm); the script ends when MB is too small or a tool is
# missing.
bench_settings() {
    RUNS=${BENCH_RUNS:-5}
    MB=${BENCH_MB:-550}
    SHM=${BENCH_SHM:-/dev/shm}
    [ "$MB" -ge 500 ] || { echo "BENCH_MB must be at least 500" >&2; exit 2; }
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
    done
}

# bench_folders NAME: sets WORK (the tree and the packages: BENCH_WORK, kept and reused, or a new
# temporary folder) and TARGETS (a new folder in $SHM), both removed at exit unless given.
bench_folders() {
    if [ -n "${BENCH_WORK:-}" ]; then
        WORK=$BENCH_WORK
        mkdir -p "$WORK"
    else
        WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/$1.XXXXXX")
    fi
    TARGETS=$(mktemp -d "$SHM/$1.XXXXXX")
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

# gather_tree: fills $WORK/tree with about $MB MB of files (text: headers, documentation; binary:
# shared and static libraries), once; kept and reused while $WORK/tree.done exists. Sets TREE.
gather_tree() {
    TREE=$WORK/tree
    if [ ! -f "$WORK/tree.done" ]; then
        echo "== gathering about $MB MB of files" >&2
        rm -rf "$TREE" && mkdir -p "$TREE"
        local mb=$((1024 * 1024))
        {
            pick /usr/include $((150 * mb))
            pick /usr/share/doc $((20 * mb))
            pick /usr/share/man $((20 * mb))
            pick /usr/lib/x86_64-linux-gnu $(((MB - 190) * mb))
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

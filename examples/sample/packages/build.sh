#!/usr/bin/env bash
# Builds one package file of the sample suite from its readable sources.
#
#   build.sh rpm SPEC SOURCE_DIR OUTPUT_FILE WORK_DIR   an RPM package built by rpmbuild from SPEC,
#                                                       with SOURCE_DIR as its files (the macro
#                                                       sample_source); WORK_DIR holds rpmbuild's
#                                                       private top directory, database and HOME
#   build.sh tgz SOURCE_DIR OUTPUT_FILE                 a gzip tar archive of SOURCE_DIR's content
#
# The RPM file rpmbuild makes must carry OUTPUT_FILE's name (name-version-release.arch.rpm), the
# name the media configuration gives. Archives list their entries in name order with owner 0,
# modes from the sources' execute bits (0755 or 0644) and one time, so that the same sources give
# the same archive whatever the checkout's umask.
set -euo pipefail
kind=${1:-}
case "$kind" in
rpm)
    [ $# -eq 5 ] || { echo "usage: build.sh rpm SPEC SOURCE_DIR OUTPUT_FILE WORK_DIR" >&2; exit 2; }
    spec=$2 src=$3 out=$4 work=$5
    rm -rf "$work"
    mkdir -p "$work/top" "$work/tmp" "$work/home"
    # HOME names a private folder, so no .rpmmacros of the user's changes the build.
    if ! HOME=$work/home rpmbuild -bb --quiet \
        --define "_topdir $work/top" --define "_tmppath $work/tmp" --define "_dbpath $work/db" \
        --define "sample_source $src" --define "debug_package %{nil}" \
        --define "_build_id_links none" --define "__os_install_post %{nil}" \
        "$spec" >"$work/rpmbuild.log" 2>&1; then
        cat "$work/rpmbuild.log" >&2
        exit 1
    fi
    built=$(find "$work/top/RPMS" -type f -name "$(basename "$out")")
    if [ -z "$built" ]; then
        echo "build.sh: $spec did not make $(basename "$out"):" >&2
        find "$work/top/RPMS" -type f >&2
        exit 1
    fi
    mkdir -p "$(dirname "$out")"
    cp "$built" "$out.part" && mv -f "$out.part" "$out"
    ;;
tgz)
    [ $# -eq 3 ] || { echo "usage: build.sh tgz SOURCE_DIR OUTPUT_FILE" >&2; exit 2; }
    src=$2 out=$3
    mkdir -p "$(dirname "$out")"
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1704067200 --mode=u+rwX,go+rX,go-w -C "$src" -cf - . |
        gzip -9n >"$out.part"
    mv -f "$out.part" "$out"
    ;;
*)
    echo "usage: build.sh rpm SPEC SOURCE_DIR OUTPUT_FILE WORK_DIR | build.sh tgz SOURCE_DIR OUTPUT_FILE" >&2
    exit 2
    ;;
esac

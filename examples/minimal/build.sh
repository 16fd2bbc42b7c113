#!/usr/bin/env bash
# Builds the Hello Suite package (docs/packages.md, "Your first package") from the files of this
# folder into OUT:
#
#   build.sh CABPACK ENGINE OUT
#
#   OUT/setup/install.cab       the store, packed by CABPACK from manifest.txt
#   OUT/setup/engine/install    the engine: ENGINE stripped of its symbols and debug information
#                               (STRIP names the strip program, "strip" by default)
#   OUT/setup/check.awk         the check of silent answer files
#   OUT/setup/mediaconfig.xml   the products and components
#   OUT/packages/               hello-core-VERSION-1.noarch.rpm (rpmbuild) and hello-tool-VERSION.tgz
#                               (tar), VERSION the one packages/hello-core.spec gives (1.0)
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: build.sh CABPACK ENGINE OUT" >&2; exit 2; }
cabpack=$1 engine=$2 out=$3
src=$(cd "$(dirname "$0")" && pwd)
# rpmbuild takes its top folder by an absolute name only: OUT may be given relative to the working
# folder, as the walk-through gives it.
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^Version: *//p' "$src/packages/hello-core.spec")
work=$out.work
rm -rf "$work"
mkdir -p "$out/setup/engine" "$out/packages" "$work/top" "$work/home"

# The RPM package, built in a private top folder (HOME too, so that no .rpmmacros of the user's
# changes the build).
HOME=$work/home rpmbuild -bb --quiet \
    --define "_topdir $work/top" --define "_tmppath $work/top/tmp" --define "hello_source $src/packages/hello-core" \
    --define "debug_package %{nil}" --define "__os_install_post %{nil}" --define "_build_id_links none" \
    "$src/packages/hello-core.spec"
cp "$work/top/RPMS/noarch/hello-core-$version-1.noarch.rpm" "$out/packages/"

# The TGZ archive: the folder's content, its scriptlets in .scripts/.
tar --owner=0 --group=0 -C "$src/packages/hello-tool" -czf "$out/packages/hello-tool-$version.tgz" .

# The store, the engine (stripped: a build's engine carries debug information it does not need to
# run, 20 times its size; the functions plug-ins call stay exported) and the files beside them.
"$cabpack" "$src/manifest.txt" "$out/setup/install.cab"
"${STRIP:-strip}" --strip-all -o "$out/setup/engine/install" "$engine"
cp "$src/check.awk" "$src/mediaconfig.xml" "$out/setup/"
rm -rf "$work"

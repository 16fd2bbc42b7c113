#!/usr/bin/env bash
# Builds the suites the sweep tools run, from the walk-through's sources (examples/minimal) with
# small edits, by the walk-through's own build script (rpmbuild, tar and the store packer of the
# build), into OUT:
#
#   make-suites.sh BUILD_DIR OUT
#
#   OUT/acme-1.0   Acme Tools 1.0: acme-core (RPM: bin/acme, etc/acme.conf %config(noreplace)) and
#                  acme-data (TGZ: share/acme/words.txt; POSTIN writes etc/acme-data.conf, PREUN
#                  removes it); its sequence also makes download-only copies (download_only and
#                  download_dir in the answer file) and installs online (below)
#   OUT/acme-1.1   its next version: the coexistence rules replace 1.0's packages, and bin/acme
#                  and etc/acme.conf hold other text
#   OUT/orca, OUT/pike
#                  two suites with a core each (orca-core, pike-core: RPM packages with a
#                  %config(noreplace) file) that share the component "Common data" (common-data,
#                  a TGZ archive with POSTIN and PREUN, the same file in both): the same Abbr, the
#                  client name ${SUITE_NAME}, the folder ${SWEEP_COMMON_DIR} (the answer file names it)
#   OUT/acme-online  Acme Tools 1.0 as an online package: its setup folder and the product file
#                  list (product.xml) that names its packages; OUT/www/base/packages holds them for
#                  a server, whose download service answers http://HOST:PORT/base
#   OUT/rpm-own.rpm  an empty package named "rpm", for a private rpm database
# Every suite begins with the built-in check of a root run's display and a message that names the
# file it found, when its answer file says SWEEP_ROOT_CHECK=yes (the path audit's runs).
#   OUT/src/NAME   the sources each suite was built from
#
# Each suite's media is OUT/NAME/setup (the store, the engine of BUILD_DIR, check.awk and the media
# configuration) and OUT/NAME/packages.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -eq 2 ] || { echo "usage: make-suites.sh BUILD_DIR OUT" >&2; exit 2; }
sweep_find_build "$1"
sweep_need rpmbuild tar sed awk
mkdir -p "$2"
out=$(cd "$2" && pwd)
walkthrough=$SWEEP_REPO/examples/minimal

# Copies the walk-through's sources to $1 with its names replaced: the sed program $2 runs over
# every file's text and every path below $1.
renamed_copy() {
    local dir=$1 names=$2 path
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    cp -R "$walkthrough" "$dir"
    find "$dir" -type f -exec sed -i -e "$names" {} +
    find "$dir" -depth -mindepth 1 | while read -r path; do
        local base=${path##*/} new
        new=$(printf '%s' "$base" | sed -e "$names")
        [ "$new" = "$base" ] || mv "$path" "${path%/*}/$new"
    done
    if grep -rqi hello "$dir"; then
        echo "make-suites.sh: a walk-through name is left in $dir:" >&2
        grep -rni hello "$dir" >&2
        exit 1
    fi
}

# The sed program that names the walk-through's suite $1 (the product's name), its core package
# $2, its TGZ component $3 (that component's name $4), its GUID's last part $5.
names_of() {
    local product=$1 core=$2 tgz=$3 tgz_name=$4 guid=$5 word
    word=$(printf '%s' "$core" | sed 's/-.*//')
    printf '%s' "s/00000000a001/$guid/g; s/hello-core/$core/g; s/hello-tool/$tgz/g; s/hello_core/${core//-/_}/g;
        s/hello_tool/${tgz//-/_}/g; s/Hello Suite/$product/g; s/Hello core/${word^} core/g; s/Hello tool/$tgz_name/g;
        s/HELLO/${word^^}/g; s/Hello/${word^}/g; s/hello/$word/g"
}

# Inserts the text of standard input into file $1 before (or with $3 "after", after) the first line
# that is $2 exactly; the anchor must be there.
insert_at() {
    local file=$1 anchor=$2 where=${3:-before} text
    text=$(cat)
    grep -qxF -- "$anchor" "$file" || { echo "make-suites.sh: no line \"$anchor\" in $file" >&2; exit 1; }
    ANCHOR=$anchor TEXT=$text WHERE=$where awk '
        !done && $0 == ENVIRON["ANCHOR"] {
            if (ENVIRON["WHERE"] == "after") print
            print ENVIRON["TEXT"]
            if (ENVIRON["WHERE"] != "after") print
            done = 1
            next
        }
        { print }' "$file" >"$file.new"
    mv "$file.new" "$file"
}

# The suite in $1 makes download-only copies (kest_download_rpms, download_only and download_dir in
# the answer file) and installs online: with a product file list beside its setup folder it asks
# the download service (VXR_URL) where its packages lie and downloads them before it installs.
add_downloads() {
    local src=$1 product=$2
    sed -i 's|^      <next call="choose" condition="silent AND ${KEST_MODE} = install"/>$|      <next call="online" condition="silent AND ${KEST_MODE} = install"/>|' \
        "$src/steps.xml"
    insert_at "$src/steps.xml" '    <action id="choose" type="built_in" func="kest_select_chosen_products">' <<'EOF'
    <!-- online: an online package asks the download service where its packages lie. -->
    <action id="online" type="built_in" func="kest_init_online_mode">
      <next call="unreachable" condition="${ONLINE_INSTALLER_MODE} = 1 AND ${VXR_IS_NOT_REACHABLE} = yes"/>
      <next call="choose"/>
    </action>
    <action id="unreachable">
      <set property="KEST_STARTUP_ERROR" value="The download service cannot be reached."/>
      <set property="KEST_EXIT_CODE" value="${KEST_EXIT_CODE_ERROR}"/>
      <next call="_finish_"/>
    </action>
EOF
    insert_at "$src/steps.xml" '    <action id="install">' after <<'EOF'
      <next call="download" condition="download_only OR ( ${ONLINE_INSTALLER_MODE} = 1 AND ${KEST_MODE} = install )"/>
EOF
    insert_at "$src/steps.xml" '    <action id="unchanged">' <<'EOF'
    <!-- download: a download-only run copies the package into download_dir and packs the copy; an
         online install downloads its packages, then installs them. -->
    <action id="download" type="built_in" func="kest_download_rpms">
      <next call="download_failed" condition="NOT ${EXIT_CODE} = 0"/>
      <next call="download_failed" condition="${KEST_DOWNLOAD_FAILED} = yes"/>
      <next call="dirs" condition="NOT download_only"/>
    </action>
    <action id="download_failed">
      <set property="KEST_EXIT_CODE" value="${KEST_EXIT_CODE_ERROR}"/>
      <next call="_finish_"/>
    </action>
EOF
    insert_at "$src/bash_functions.sh" '    case "${LI_KEST_MODE}" in' <<EOF
    if [ -n "\${LI_download_only+set}" ]; then
        printf '$product packages downloaded: %s/%s\n' "\${LI_download_target}" "\${LI_download_archive_name}"
        return 0
    fi
EOF
    grep -q '<next call="online"' "$src/steps.xml" || sweep_die "$src: the online step was not added"
}

# The suite in $1 first runs the built-in check of a root run's display (check_root_conditions: it
# reads XAUTHORITY, as a package's graphical start does) and a message quoting the file it found,
# when the answer file says SWEEP_ROOT_CHECK=yes, as the path audit's do.
add_root_check() {
    local src=$1
    insert_at "$src/steps.xml" '      <next call="init"/>' <<'EOF'
      <next call="root_check" condition="${SWEEP_ROOT_CHECK} = yes"/>
EOF
    insert_at "$src/steps.xml" '    <action id="init" type="built_in" func="kest_init">' <<'EOF'
    <!-- root_check: the display's authority file, as a graphical start looks at it and names it. -->
    <action id="root_check" type="built_in" func="check_root_conditions">
      <next call="root_check_message"/>
    </action>
    <action id="root_check_message">
      <set property="SWEEP_DISPLAY_MESSAGE" value="The display's authority file: ${XAUTHORITY_PATH}"/>
      <next call="init"/>
    </action>
EOF
}

build_suite() {
    local name=$1
    bash "$out/src/$name/build.sh" "$CABPACK" "$ENGINE" "$out/$name" >"$out/$name.build.log" 2>&1 ||
        { cat "$out/$name.build.log" >&2; echo "make-suites.sh: $name cannot be built" >&2; exit 1; }
}

rm -rf "${out:?}/src" "$out"/acme-1.0 "$out"/acme-1.1 "$out"/orca "$out"/pike "$out"/acme-online

# Acme Tools 1.0: the walk-through renamed, with a data file and download-only copies.
acme=$out/src/acme-1.0
renamed_copy "$acme" "$(names_of "Acme Tools" acme-core acme-data "Acme data" 000000ac0001)"
mkdir -p "$acme/packages/acme-data/share/acme"
printf 'anvil\nrocket\nspring\n' >"$acme/packages/acme-data/share/acme/words.txt"
add_downloads "$acme" "Acme Tools"
add_root_check "$acme"
build_suite acme-1.0

# Acme Tools 1.1: the version raised where the walk-through names it, 1.0's packages named in
# coex.xml for removal, and the core's texts its own.
next=$out/src/acme-1.1
cp -R "$acme" "$next"
sed -i 's/^PRODUCT_VERSION=1\.0$/PRODUCT_VERSION=1.1/' "$next/product.ini"
sed -i 's/^Version: 1\.0$/Version: 1.1/' "$next/packages/acme-core.spec"
sed -i 's|<Version>1\.0</Version>|<Version>1.1</Version>|; s/acme-core-1\.0-1\.noarch\.rpm/acme-core-1.1-1.noarch.rpm/;
        s/acme-data-1\.0\.tgz/acme-data-1.1.tgz/' "$next/mediaconfig.xml"
cat >"$next/coex.xml" <<'EOF'
<coex>
  <!-- Acme Tools 1.1 replaces 1.0: its packages are removed before this version installs. -->
  <filter rpm_name="^acme-core-1\.0-"><action uninstall="required"/></filter>
  <filter rpm_name="^acme-data-1\.0\.tgz$"><action uninstall="required"/></filter>
</coex>
EOF
printf '# version 1.1\n' >>"$next/packages/acme-core/bin/acme"
printf '# Acme Tools 1.1\n' >>"$next/packages/acme-core/etc/acme.conf"
[ "$(grep -c '<Version>1.1</Version>' "$next/mediaconfig.xml")" = 2 ] || sweep_die "acme-1.1: the versions were not raised"
build_suite acme-1.1

# Orca and Pike: a core of each suite's own and the shared component, the same TGZ file in both.
for suite in orca pike; do
    src=$out/src/$suite
    if [ $suite = orca ]; then guid=0000000000b1; else guid=0000000000b2; fi
    renamed_copy "$src" "$(names_of "${suite^} Suite" "$suite-core" common-data "Common data" $guid)"
    sed -i 's|^\( *<Abbr>common_data</Abbr>\)$|\1<Shared>${SUITE_NAME}</Shared><InstallDir>${SWEEP_COMMON_DIR}</InstallDir>|' \
        "$src/mediaconfig.xml"
    grep -q '<Shared>' "$src/mediaconfig.xml" || sweep_die "$suite: the shared component was not marked"
    printf '# Each suite keeps its own component-upgrade record.\nSUITE_FAMILY=%s\n' "$suite" >>"$src/product.ini"
    add_root_check "$src"
    build_suite $suite
done
cp "$out/orca/packages/common-data-1.0.tgz" "$out/pike/packages/common-data-1.0.tgz"

# Acme Tools 1.0 as an online package: its setup folder and the product file list beside it; its
# packages go to a server's folder, www/base/packages (the download service answers
# http://HOST:PORT/base).
online=$out/acme-online
rm -rf "$online" "$out/www"
mkdir -p "$online" "$out/www/base/packages"
cp -R "$out/acme-1.0/setup" "$online/"
cp "$out"/acme-1.0/packages/* "$out/www/base/packages/"
{
    echo "<product>"
    for file in "$out"/www/base/packages/*; do
        printf '  <file name="%s" path="packages" size="%s" cksum="%s"/>\n' "${file##*/}" "$(stat -c %s "$file")" \
            "$(sha256sum "$file" | cut -d' ' -f1)"
    done
    echo "</product>"
} >"$online/product.xml"

# The rpm tool's own package, empty, for a private database.
own=$out/src/rpm-own
mkdir -p "$own/top" "$own/home"
cat >"$own/rpm.spec" <<'EOF'
Name: rpm
Version: 0
Release: 0
Summary: The rpm tool's own package in a private database
License: Free
BuildArch: noarch
AutoReqProv: no

%description
Makes the engine take the rpm tool's mode with a private database.

%files
EOF
HOME=$own/home rpmbuild -bb --quiet --define "_topdir $own/top" --define "_tmppath $own/top/tmp" \
    --define "_dbpath $own/top/rpmdb" "$own/rpm.spec" >"$out/rpm-own.build.log" 2>&1 ||
    { cat "$out/rpm-own.build.log" >&2; sweep_die "the package rpm cannot be built"; }
cp "$own/top/RPMS/noarch/rpm-0-0.noarch.rpm" "$out/rpm-own.rpm"
rm -rf "$own/top" "$own/home"
chmod -R go-w "$out"
echo "make-suites.sh: acme-1.0 acme-1.1 orca pike acme-online www rpm-own.rpm in $out"

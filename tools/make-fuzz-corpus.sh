#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets (tests/fuzz/), one folder a target:
#
#   make-fuzz-corpus.sh BUILD_DIR
#
# writes BUILD_DIR/fuzz-corpus/fuzz_<name>/ afresh from readable sources only:
#   - the seeds kept in tests/fuzz/corpus/fuzz_<name>/: a file is a whole input; a folder
#     NAME.parts holds the parts of one input that the target cuts at NUL bytes, in the order of
#     their file names (1, 2, 3 ...), and becomes the input NAME;
#   - documents of examples/ (sequence documents and steps, dialogs, string tables, media
#     configurations, coexistence rules, prerequisite definitions, silent files, conditions);
#   - binary inputs built here: package stores packed by BUILD_DIR's cabpack, RPM packages built by
#     rpmbuild from the spec texts below, TGZ and other archives made by tar, bsdtar, cpio and
#     python3's tarfile, gzip streams, and signed files made by gpg with a throw-away key.
# Nothing binary is kept in the tree. Needs rpmbuild, gpg, bsdtar, cpio and python3; an input
# whose tool is missing is left out with a line on standard error.
#
# Run a target on its corpus (new inputs found are added to the same folder):
#   BUILD_DIR/tests/fuzz/fuzz_<name> -max_total_time=180 BUILD_DIR/fuzz-corpus/fuzz_<name>
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: make-fuzz-corpus.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
ex=$root/examples
out=$build/fuzz-corpus
cabpack=$build/cabpack
[ -x "$cabpack" ] || { echo "make-fuzz-corpus.sh: $cabpack is missing (build the tree first)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-corpus.XXXXXX")
trap 'gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"
umask 022

have() { command -v "$1" >/dev/null 2>&1 || { echo "make-fuzz-corpus.sh: no $1, its inputs are left out" >&2; return 1; }; }
# seed TARGET NAME: standard input becomes the input NAME of TARGET.
seed() { mkdir -p "$out/$1"; cat >"$out/$1/$2"; }
# copy TARGET NAME FILE
copy() { mkdir -p "$out/$1"; cp "$3" "$out/$1/$2"; }
# join TARGET NAME FILE...: the files cut by NUL bytes, as the targets of several parts read them.
join() {
    local target=$1 name=$2 first=1
    shift 2
    mkdir -p "$out/$target"
    {
        for part in "$@"; do
            [ $first -eq 1 ] || printf '\0'
            first=0
            cat "$part"
        done
    } >"$out/$target/$name"
}
# text TEXT: a file holding TEXT (printf escapes), for the parts given inline.
text() { local file; file=$(mktemp "$work/text.XXXXXX"); printf -- "$1" >"$file"; echo "$file"; }
empty=$(text '')

# --- the seeds kept in the tree -------------------------------------------------------------------
for dir in "$root"/tests/fuzz/corpus/fuzz_*/; do
    target=$(basename "$dir")
    for entry in "$dir"*; do
        [ -e "$entry" ] || continue
        name=$(basename "$entry")
        if [ -d "$entry" ] && [[ $name == *.parts ]]; then
            parts=()
            while IFS= read -r part; do parts+=("$part"); done < <(find "$entry" -maxdepth 1 -type f | sort)
            join "$target" "${name%.parts}" "${parts[@]}"
        elif [ -f "$entry" ]; then
            copy "$target" "$name" "$entry"
        fi
    done
done

# --- documents of the examples --------------------------------------------------------------------
xmls=$(find "$ex" -name '*.xml' | sort)
for f in $xmls; do
    name=$(echo "${f#$ex/}" | tr / _)
    copy fuzz_xml "$name" "$f"
done
for f in "$ex"/*/coex.xml "$ex"/*/store/coex.xml; do
    name=$(echo "${f#$ex/}" | tr / _)
    copy fuzz_coex "$name" "$f"
done
for f in "$ex"/*/mediaconfig.xml; do
    name=$(echo "${f#$ex/}" | tr / _)
    copy fuzz_mediaconfig "$name" "$f"
    join fuzz_offline_copy "$name" "$f" "$root/tests/fuzz/corpus/fuzz_productxml/files.xml"
done
# Every condition the examples write, one a seed.
grep -ho 'condition="[^"]*"' $xmls | sed 's/^condition="//; s/"$//; s/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' |
    sort -u | awk -v dir="$out/fuzz_cond" 'length($0) > 0 { f = sprintf("%s/example.%03d", dir, NR); printf "%s", $0 > f; close(f) }'
# The silent files and the root property file as dumps.
sed "s|@SAMPLE_OUT@|/opt/sample|g" "$ex/sample/silent.cfg.in" | seed fuzz_silent sample-silent.cfg
sed "s|@SAMPLE_OUT@|/opt/sample|g; s|=|#|" "$ex/sample/silent.cfg.in" | seed fuzz_envdump sample-silent.dump
# Sequence list, sequence document and layer; the list names the document the target stores.
seqini=$(text 'main:seq.xml:\nlegacy:seq.xml:${DEMO_EDITION} = legacy\n')
for f in "$ex"/sample/sequence/*.xml "$ex"/seqdemo/store/*.xml "$ex"/minimal/sequence.xml "$ex"/minimal/steps.xml; do
    name=$(echo "${f#$ex/}" | tr / _)
    join fuzz_sequence "$name" "$seqini" "$f" "$ex/seqdemo/layer/demolayer.xml"
done
# String tables: the list, the tables, the maintenance table.
join fuzz_string_table sample "$ex/sample/store/strings.ini" "$ex/sample/store/strings_default.xml" "$ex/minimal/strings.xml" "$ex/minimal/strings.xml"
strini=$(text 'default:_internal_:t1.xml\nde_DE:_internal_;more:t2.xml:${KEST_MODE} = install\n')
join fuzz_string_table two-tables "$strini" "$ex/minimal/strings.xml" "$ex/sample/store/strings_default.xml" "$empty"
# Product information, coexistence rules and the root property file.
rootenv=$(text 'KEST_MODE#install\nKEST_INSTALL_DIR#/opt/sample_suite\nRUN_MODE#elevated\n')
join fuzz_startup_files sample "$ex/sample/store/product.ini" "$ex/sample/store/coex.xml" "$rootenv"
join fuzz_startup_files minimal "$ex/minimal/product.ini" "$ex/minimal/coex.xml" "$rootenv"
# Prerequisite definitions, the included file and a release file.
r=0
for release in 'ID=debian\nVERSION_CODENAME=bookworm\n' 'ID=ubuntu\nVERSION_ID="22.04"\n' 'NAME="Rocky Linux" release 9\n'; do
    r=$((r + 1))
    join fuzz_prerequisites "sample.$r" "$ex/sample/prereq/prerequisites_prod_def.xml" \
        "$ex/sample/prereq/prerequisites_packages.xml" "$(text "$release")"
done
# Dialogs: each dialog of the examples alone (ended by the input, so cancelled), and with answers.
awk -v dir="$work/dialogs" 'BEGIN { system("mkdir -p " dir) }
    /<dialog[ >]/ { n++; f = sprintf("%s/%03d.xml", dir, n); keep = 1 }
    keep { print > f }
    /<\/dialog>/ { if (keep) close(f); keep = 0 }' $(find "$ex" -name '*.xml' | sort)
for f in "$work"/dialogs/*.xml; do
    copy fuzz_dialog "dialog.$(basename "$f")" "$f"
    join fuzz_dialog "answered.$(basename "$f")" "$f" "$(text '2\nb\n\n1\n')"
done

# --- package stores -------------------------------------------------------------------------------
mkdir -p "$out/fuzz_store"
"$cabpack" "$ex/sample/manifest.txt" "$out/fuzz_store/sample.cab"
"$cabpack" "$ex/minimal/manifest.txt" "$out/fuzz_store/minimal.cab"
"$cabpack" "$ex/seqdemo/store/manifest.txt" "$out/fuzz_store/seqdemo.cab"
printf '_internal_ product.ini product.ini 600\n_internal_;layer1 coex.xml coex.xml\n' >"$work/small.manifest"
cp "$ex/minimal/product.ini" "$ex/minimal/coex.xml" "$work/"
"$cabpack" --prefix "$ex/minimal/check.awk" "$work/small.manifest" "$out/fuzz_store/prefixed.cab"

# --- archives -------------------------------------------------------------------------------------
# The sample's TGZ packages and the same trees in other formats and compressions; hostile archives
# (entries outside the target, links leading out, a hard link to an outside file with data, a
# device node) made by python3's tarfile.
tar_of() { tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1704067200 -C "$1" -cf - .; }
mkdir -p "$work/arch"
for src in studio-samples tools-cli studio-docs; do
    tar_of "$ex/sample/packages/$src" | gzip -9n >"$work/arch/$src.tgz"
done
tar_of "$ex/minimal/packages/hello-tool" | gzip -9n >"$work/arch/hello-tool.tgz"
tar_of "$ex/sample/packages/tools-cli" | xz >"$work/arch/tools-cli.tar.xz"
tar_of "$ex/sample/packages/tools-cli" | bzip2 >"$work/arch/tools-cli.tar.bz2"
tar_of "$ex/sample/packages/studio-docs" >"$work/arch/studio-docs.tar"
if have zstd; then tar_of "$ex/sample/packages/studio-docs" | zstd -q >"$work/arch/studio-docs.tar.zst"; fi
if have bsdtar; then
    bsdtar -C "$ex/sample/packages/studio-samples" --format pax -czf "$work/arch/studio-samples.pax.tgz" .
    bsdtar -C "$ex/sample/packages/studio-samples" --format zip -cf "$work/arch/studio-samples.zip" .
    bsdtar -C "$ex/sample/packages/tools-cli" --format newc -cf - . | gzip -9n >"$work/arch/tools-cli.cpio.gz"
    bsdtar -C "$ex/sample/packages/tools-cli" --format 7zip -cf "$work/arch/tools-cli.7z" . || true
fi
if have python3; then
    python3 - "$work/arch" <<'PY'
import io, sys, tarfile
out = sys.argv[1]
def make(name, entries, mode="w:gz", fmt=tarfile.GNU_FORMAT):
    with tarfile.open(f"{out}/{name}", mode, format=fmt) as t:
        for kind, path, arg in entries:
            info = tarfile.TarInfo(path)
            info.mtime = 1704067200
            if kind == "file":
                info.size = len(arg)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(arg))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = arg
                t.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = arg
                t.addfile(info)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
                t.addfile(info)
            elif kind == "chr":
                info.type = tarfile.CHRTYPE
                info.devmajor, info.devminor = 1, 3
                t.addfile(info)
make("dotdot.tgz", [("dir", "a", None), ("file", "a/../../outside/secret", b"evil\n"), ("file", "/abs/file", b"abs\n")])
make("link-out.tgz", [("symlink", "out", "../outside"), ("file", "out/new", b"through the link\n"),
                      ("symlink", "abs", "/etc"), ("file", "abs/passwd", b"x\n")])
make("hardlink.tgz", [("file", "a", b"a\n"), ("hardlink", "h", "../beside"), ("hardlink", "h2", "a")])
make("hardlink-data.pax.tar", [("file", "victim", b"old\n"), ("hardlink", "h", "victim")], "w", tarfile.PAX_FORMAT)
make("special.tgz", [("fifo", "pipe", None), ("chr", "null", None), ("dir", ".scripts", None),
                     ("file", ".scripts/POSTIN", b"echo $(id) > /tmp/x\n"), ("file", ".scripts/SUMMARY", b"${HOME} $(id)\n")])
make("replace-dir.tgz", [("dir", "d", None), ("file", "d", b"file over dir\n"), ("symlink", "d", "."), ("file", "d/x", b"x\n")])
PY
fi
for f in "$work"/arch/*; do
    name=$(basename "$f")
    copy fuzz_tgz_install "$name" "$f"
    for mode in 0 1 2 3; do
        { printf "\\x0$mode"; cat "$f"; } | seed fuzz_extract "$mode.$name"
    done
done
for f in "$work"/arch/*.tgz "$work"/arch/*.gz; do
    copy fuzz_gzip_inflate "$(basename "$f")" "$f"
done
printf 'first member\n' | gzip -9 >"$work/two.gz"
printf 'second member\n' | gzip -9n >>"$work/two.gz"
copy fuzz_gzip_inflate two-members.gz "$work/two.gz"

# --- RPM packages ---------------------------------------------------------------------------------
# A relocatable package with two prefixes, scriptlets with interpreters, a link and an empty folder;
# one without a prefix; one with an xz payload. Built by rpmbuild in a private top folder and HOME.
rpm_spec() { # NAME PREFIX_LINES PAYLOAD
    cat <<EOF
Name: $1
Version: 1.0
Release: 1
Summary: Fuzz seed $1
License: none
BuildArch: noarch
AutoReqProv: no
$2
%description
A seed package.
%install
mkdir -p %{buildroot}/opt/fz/bin %{buildroot}/opt/fz/empty %{buildroot}/opt/two
printf 'tool\\n' > %{buildroot}/opt/fz/bin/tool
ln -s bin/tool %{buildroot}/opt/fz/link
printf 'two\\n' > %{buildroot}/opt/two/file
%pre
echo pre "\$1"
%post -p /bin/sh
echo post "\$RPM_INSTALL_PREFIX"
%preun
echo preun
%postun -p <lua>
print("postun")
%files
%attr(0755, -, -) /opt/fz/bin/tool
/opt/fz/link
%dir /opt/fz/empty
/opt/two/file
EOF
}
if have rpmbuild; then
    mkdir -p "$work/rpm/home" "$work/rpm/top"
    rpm_spec fz-relocatable $'Prefix: /opt/fz\nPrefix: /opt/two' >"$work/rpm/a.spec"
    rpm_spec fz-plain '' >"$work/rpm/b.spec"
    rpm_spec fz-xz $'Prefix: /opt/fz\nPrefix: /opt/two\n%define _binary_payload w6.xzdio' >"$work/rpm/c.spec"
    for spec in a b c; do
        HOME=$work/rpm/home rpmbuild -bb --quiet --define "_topdir $work/rpm/top" --define "_tmppath $work/rpm/tmp" \
            --define "_dbpath $work/rpm/db" --define "debug_package %{nil}" --define "_build_id_links none" \
            --define "__os_install_post %{nil}" "$work/rpm/$spec.spec" >"$work/rpm/$spec.log" 2>&1 ||
            { echo "make-fuzz-corpus.sh: rpmbuild failed for $spec.spec:" >&2; cat "$work/rpm/$spec.log" >&2; }
    done
    for f in $(find "$work/rpm/top/RPMS" "$build/examples/sample/packages" "$build/examples/minimal/packages" \
                   -name '*.rpm' 2>/dev/null | sort); do
        copy fuzz_nonrpm_install "$(basename "$f")" "$f"
        copy fuzz_rpm_header "$(basename "$f")" "$f"
    done
fi

# --- signed files ---------------------------------------------------------------------------------
if have gpg; then
    g() { gpg --homedir "$work/gnupg" --batch --yes --pinentry-mode loopback -q "$@" 2>/dev/null; }
    mkdir -m 700 "$work/gnupg"
    if g --passphrase '' --quick-gen-key 'Fuzz Seed <seed@example.test>' ed25519 sign never; then
        printf 'first line\n-----BEGIN PGP SIGNATURE-----\n- and a dash\n' >"$work/signed.txt"
        g --clearsign -o "$work/clear.asc" "$work/signed.txt" && copy fuzz_pgpframe clear.asc "$work/clear.asc"
        g --sign --armor -o "$work/armored.asc" "$work/signed.txt" && copy fuzz_pgpframe armored.asc "$work/armored.asc"
        for algo in zip zlib bzip2 none; do
            g --sign --compress-algo $algo -o "$work/$algo.gpg" "$work/signed.txt" && copy fuzz_pgpframe "$algo.gpg" "$work/$algo.gpg"
        done
    fi
fi

# --- outputs of tools and other inline inputs ----------------------------------------------------
json=$root/tests/fuzz/corpus/fuzz_jsonfile/settings.json
for enc in UTF-16LE UTF-16BE UTF-32LE; do
    { printf '\xef\xbb\xbf' | iconv -f UTF-8 -t $enc; iconv -f UTF-8 -t $enc "$json"; } | seed fuzz_jsonfile "settings.$enc.json"
done
join fuzz_cmdline silent "$(text '--silent')" "$(text 'silent.cfg')" "$(text '--tmp-dir')" "$(text 'tmp')"
join fuzz_cmdline record "$(text '-d')" "$(text '/tmp/answers.cfg')" "$(text '--components=core;docs')" "$(text '--accept_eula')"
join fuzz_cmdline modes "$(text '--uninstall')" "$(text '--install_dir')" "$(text '/opt/x')" "$(text '--list-components')" "$(text 'list.txt')"
join fuzz_shellexec_envlist dump "$(text 'LI_A=2')" "$(text 'LI_KEST_SHELLEXEC_RETURN_CODE=1')" "$(text 'LI_NEW=x\ny')" "$(text 'PATH=/bin')"
join fuzz_pkgutil suite "$(text 'com.sample.studio.core\ncom.sample.tools\n')" \
    "$(text 'package-id: com.sample.studio.core\nversion: 2024.1.0\nvolume: /\nlocation: opt/sample\ninstall-time: 1704067200\n')" \
    "$(text 'bin\nbin/sample-studio\nshare/sample-studio/README.txt\n')"
# The settings file, the folder record and the record's temporary file a killed run left; "@" at a
# record line's start stands for the target's folder.
join fuzz_install_records installed "$(text 'INSTALL_MODE=NONRPM\nROOT_INSTALLATION=no\nNONRPM_DB_DIR=/opt/db\n')" \
    "$(text '@/inst/made\n@/inst/made/deep\n@/data\n@/data/settings\n')"
join fuzz_install_records foreign "$(text 'INSTALL_MODE=RPM\r\nINSTALL_MODE=NONRPM\n')" "$(text '@/off/empty\n@/inst\n/\n/tmp\n@/inst/made/../../off\n')"
join fuzz_install_records killed "$(text 'INSTALL_MODE=NONRPM\n')" "$(text '@/data\n')" "$(text '@/inst/made/deep\n@/inst/made\n@/inst\n@/of')"
# A repair cut short: its reinstall record names the component, in the install folder.
join fuzz_install_records repair "$(text 'INSTALL_MODE=NONRPM\n')" "$empty" "$empty" \
    "$(text 'fz\t@/inst/made/deep\nother\t/opt/$(id)\n')"
# HOME, http_proxy, https_proxy, all_proxy, HOSTNAME, SUDO_USER, USER.
join fuzz_process_env plain "$(text '/home/u')" "$(text 'http://proxy:3128')" "$(text 'http://user:pw@proxy:3128')" "$empty" \
    "$(text 'builder7')" "$empty" "$(text 'u')"
join fuzz_process_env hostile "$(text '/home/$(id)')" "$(text 'http://p`id`')" "$empty" "$(text 'socks5://x')" \
    "$(text '../..')" "$(text 'root')" "$(text 'a-user-name-longer-than-thirty-two-bytes')"
join fuzz_userdata_db clients "$(text 'fz.1.2:client-a;client-of-fuzz;client-b\nother.1.0:x\n')" "$(text 'fz-1.rpm=/bin\nother-1.rpm=/uninstall\n')"
join fuzz_rpm_query suite "$(text 'sample-studio-core-2024.1.0-1.noarch\nSample Studio core\nbash-5.2.15-2.x86_64\nThe GNU Bourne Again shell\n')" \
    "$(text 'sample-studio-core:2024.1.0.1:Sample Studio core:/opt/sample/studio')" "$(text 'bash:5.2.15.2:The GNU Bourne Again shell:(none)')"
join fuzz_prereq_packages found "$(text '2.1\n1.4\n0\n')" "$(text 'install ok installed\t1.9-2ubuntu1\ndeinstall ok config-files\t3.0-1\n0\n')" \
    "$(text '<:FZ-2.1:fz-tools-2.1.tgz:/opt/fz:.fz-tools-2.1.tgz.log:>\n')"
join fuzz_prereq_packages missing "$(text 'package libfz is not installed\n1\n')" "$(text '1\n')" "$empty"
# Web replies: a byte of options (fuzz_webchannel.cpp), then what the server sends.
seed fuzz_webchannel plain < "$(text '\x05HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello')"
seed fuzz_webchannel chunked < "$(text '\x04HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n')"
seed fuzz_webchannel interim < "$(text '\x01HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')"
seed fuzz_webchannel fault < "$(text '\x00HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\n\r\n<fault>')"
seed fuzz_webchannel redirect < "$(text '\x00HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n')"
seed fuzz_webchannel too-long < "$(text '\x08HTTP/1.1 200 OK\r\ncontent-length: 99999999999\r\n\r\nhello')"
seed fuzz_webchannel no-length < "$(text '\x06HTTP/1.0 200 OK\r\n\r\nuntil the end')"
seed fuzz_webchannel broken-status < "$(text '\x00HTTP/ Internal Server Error\r\nContent-Length: 7\r\n\r\n<fault>')"
# The selection: the run byte, the installed components byte, the answers (fuzz_selection_dialog.cpp).
seed fuzz_selection_dialog install < "$(text '\x00\x00\n2\n3\n2\nb\n1\n')"
seed fuzz_selection_dialog all < "$(text '\x10\x05a\n2\n4\nb\n3\n2\n1\n')"
seed fuzz_selection_dialog uninstall < "$(text '\x01\x0f2\n3\nb\nh\n1\n')"
seed fuzz_selection_dialog modify-download < "$(text '\x0e\x03\n3\n5\nb\nq\n')"
# The main program's options: a byte of options, the silent file, NUL, arguments (fuzz_options.cpp).
for f in "$out"/fuzz_silent/*; do
    { printf '\x07'; cat "$f"; printf '\0--accept_eula\n--components\ncore;docs\n'; } | seed fuzz_options "answers.$(basename "$f")"
    { printf '\x2b'; cat "$f"; printf '\0--install_dir\n/opt/elsewhere\n'; } | seed fuzz_options "uninstall.$(basename "$f")"
done

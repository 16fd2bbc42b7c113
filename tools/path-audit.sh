#!/usr/bin/env bash
# The path audit: every root run traced, every call that reaches an entry by a name through a
# folder another user can write, or makes, opens or removes an entry there by name, named.
#
#   bash tools/path-audit.sh [--build DIR] [--out DIR] [--mode M]... [--backend rpm|nonrpm] [--keep]
#
# Each mode (install, modify-drop, modify-add, repair, upgrade, uninstall, shared-uninstall,
# download-only, online; "--mode modify" names both modifies) runs as root with each back-end
# (rpm: the rpm tool with a private database; nonrpm: the engine unpacks the packages itself), in
# a private mount namespace (tools/sweep/lib.sh), from the state the mode starts from, on a stage
# where another user can write every folder the docs let a root run use so:
#   /tmp          sticky and writable by everybody (a folder of the audit bound there): TMPDIR,
#                 the download-only run's download folder, the parent of the suites' folders
#                 (/tmp/acme, /tmp/orca, /tmp/pike, /tmp/common)
#   STAGE/pub     sticky and writable by everybody: tmp_dir (the online run's download folder is
#                 made below it)
#   STAGE/wd      the working folder, with an ACL entry that lets user 4242 write it (the log
#                 goes elsewhere then)
# and twice: without a temporary folder, and with --TEMP_FOLDER /tmp/kest-temp. The online mode
# asks a local server (tools/sweep/serve.py, python3's http.server) for the download service and
# the packages; without python3 it is left out, with a line that says so.
#
# Each run goes under strace -f (the programs it starts too: the rpm tool, tar, the shells) and
# tools/sweep/audit.awk checks every call that names an entry: a name passes a folder others can
# write only when that folder is sticky and the next entry is root's own, and in such a folder an
# entry is made only exclusively through the folder's held descriptor, and opened or removed only
# when it is root's own. Left out, as the issue leaves them out: the scriptlets' own files (what
# the shells the run starts do below the suites' folders).
#
# The run itself must go well (exit code 0): a run refused before it reaches its roads audits
# nothing. Results: OUT/MODE-BACKEND-VARIANT/ (the run's screen, log and trace, the folders table,
# the calls that break the rule: violations.txt) and OUT/summary.txt (per mode, back-end and
# variant: the exit code, the names checked by name and through held descriptors, the violations).
# The exit status is 1 when a call breaks the rule or a run fails, 2 when the audit cannot run. It
# runs as root and needs strace, gawk, getfacl and setfacl (python3 for the online mode).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/sweep/lib.sh"

OTHER=4242 # the user who can write the folders of the stage

# Audits the mode $1 with the back-end $2 and the variant $3 (plain or temp) into $4.
audit() {
    local mode=$1 backend=$2 variant=$3 res=$4 copy=$OUT/work/$1-$2-$3 rc=0 extra
    rm -rf "$res" "$copy"
    mkdir -p "$res"
    export SWEEP_BACKEND=$backend
    sweep_new_stage root "$copy"
    mkdir "$copy/pub"
    chmod 1777 "$copy/pub"
    chmod 0755 "$copy/wd"
    setfacl -m "u:$OTHER:rwx" "$copy/wd"
    if [ -n "$port" ]; then
        { cat "$copy/run/acme.cfg"; echo "VXR_URL=http://127.0.0.1:$port/vxr/service"; } >"$copy/run/online.cfg"
    fi
    sweep_in_stage root "$copy" sweep_mode_setup root "$mode" "$res/setup" >"$res/setup.log" 2>&1 ||
        { echo "$mode $backend $variant: the state the mode starts from cannot be made (see $res/setup.log)" >&2; return 1; }
    sweep_in_stage root "$copy" root_entries >"$res/owned.txt"
    sweep_mode_run "$mode"
    extra="--tmp_dir $STAGE/pub"
    [ "$variant" = plain ] || extra+=" --TEMP_FOLDER /tmp/kest-temp"
    sweep_in_stage root "$copy" sweep_run_engine root "$res/run" "$RUN_MEDIA" "$RUN_ARGS $extra" \
        strace -f -qq -y -yy -o "$res/trace" -e trace=%file,%desc,%process || rc=$?
    gawk -v pass=folders -f "$here/sweep/trace.awk" -f "$here/sweep/audit.awk" "$res/trace" | sweep_in_stage root "$copy" folders_table >"$res/folders.txt"
    gawk -v pass=calls -v folders="$res/folders.txt" -v owned="$res/owned.txt" -v suites=/tmp/acme:/tmp/orca:/tmp/pike:/tmp/common \
        -f "$here/sweep/trace.awk" -f "$here/sweep/audit.awk" "$res/trace" >"$res/violations.txt"
    local checked violations
    checked=$(sed -n 's/^# checked //p' "$res/violations.txt")
    violations=$(grep -vc '^#' "$res/violations.txt" || true)
    printf '%-17s %-7s %-6s %4s %8s %6s %10s\n' "$mode" "$backend" "$variant" "$rc" "$(cut -d' ' -f1 <<<"$checked")" \
        "$(cut -d' ' -f3 <<<"$checked")" "$violations" >>"$OUT/summary.txt"
    if [ "$rc" != 0 ]; then
        echo "FAIL $mode $backend $variant: the run ended with $rc: $(cat "$res/run.out" "$res/run.err" | grep . | head -1)" >&2
    fi
    if [ "$violations" != 0 ]; then
        echo "FAIL $mode $backend $variant: $violations calls by name through folders others can write ($res/violations.txt)" >&2
    fi
    rm -rf "$copy"
    [ "$KEEP" = yes ] || [ "$rc" != 0 ] || [ "$violations" != 0 ] || rm -f "$res/trace"
    [ "$rc" = 0 ] && [ "$violations" = 0 ]
}

build=$SWEEP_REPO/build-test out="" modes=() backends=(rpm nonrpm) KEEP=no
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    --mode) if [ "$2" = modify ]; then modes+=(modify-drop modify-add); else modes+=("$2"); fi; shift ;;
    --backend) backends=("$2"); shift ;;
    --keep) KEEP=yes ;;
    *) sweep_die "unknown option $1 (see the head of $0)" ;;
    esac
    shift
done
[ ${#modes[@]} -gt 0 ] || read -r -a modes <<<"$SWEEP_MODES online"
sweep_check_modes "$SWEEP_MODES online" "${modes[@]}"
for backend in "${backends[@]}"; do
    case $backend in rpm | nonrpm) ;; *) sweep_die "--backend is rpm or nonrpm" ;; esac
done
[ "$(id -u)" = 0 ] || sweep_die "runs as root (each run is made as root in a mount namespace of its own)"
sweep_need strace gawk rpm rpmbuild unshare getfacl setfacl
sweep_find_build "$build"
[ -n "$out" ] || out=$build/path-audit
rm -rf "$out"
mkdir -p "$out"
OUT=$(cd "$out" && pwd)
case $OUT/ in /tmp/*) sweep_die "the output folder must not lie below /tmp, which the runs see as a folder of the audit" ;; esac
STAGE=$OUT/stage SUITES=$OUT/suites
SWEEP_SOURCES="$here/sweep/lib.sh"
SWEEP_ROOT_SUITES=/tmp SWEEP_TMPDIR=/tmp SWEEP_DOWNLOAD=/tmp SWEEP_CWD=$STAGE/wd SWEEP_BINDS=ptmp:/tmp
export OUT STAGE SUITES SWEEP_SOURCES SWEEP_ROOT_SUITES SWEEP_TMPDIR SWEEP_DOWNLOAD SWEEP_CWD SWEEP_BINDS
mkdir -p "$STAGE" "$OUT/work"
started=$(date +%s)
bash "$here/sweep/make-suites.sh" "$build" "$SUITES" >/dev/null

port=""
server=""
if command -v python3 >/dev/null; then
    python3 "$here/sweep/serve.py" "$SUITES/www" "$OUT/port" &
    server=$!
    trap 'kill "$server" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do [ -s "$OUT/port" ] && break; sleep 0.1; done
    port=$(cat "$OUT/port" 2>/dev/null || true)
fi
[ -n "$port" ] || echo "path-audit.sh: no python3 to serve the online runs: the online mode is left out" >&2

printf '%-17s %-7s %-6s %4s %8s %6s %10s\n' mode backend run exit by-name held violations >"$OUT/summary.txt"
status=0
for mode in "${modes[@]}"; do
    if [ "$mode" = online ] && [ -z "$port" ]; then continue; fi
    for backend in "${backends[@]}"; do
        for variant in plain temp; do
            audit "$mode" "$backend" "$variant" "$OUT/$mode-$backend-$variant" || status=1
        done
    done
done
cat "$OUT/summary.txt"
elapsed=$(($(date +%s) - started))
echo "$((elapsed / 60)) min $((elapsed % 60)) s; results in $OUT"
rm -rf "$OUT/work" "$STAGE"
exit $status

#!/usr/bin/env bash
# The path audit: every root run traced, every call that reaches an entry by a name through a
# folder another user can write, or makes, opens, changes or removes an entry there by name,
# named; and the same runs with the caller's environment and an install folder another user made
# again, and with faults injected.
#
#   bash tools/path-audit.sh [--build DIR] [--out DIR] [--mode M]... [--backend rpm|nonrpm]
#                            [--axis names|canary|remade|faults]... [--faults-sample N] [--seed S]
#                            [-j N] [--keep]
#
# Each mode (install, modify-drop, modify-add, repair, upgrade, uninstall, shared-uninstall,
# shared-last, download-only, backend-keep, backend-other, online; "--mode modify" names both
# modifies) runs as root with each back-end (rpm: the rpm tool with a private database; nonrpm:
# the engine unpacks the packages itself; the back-end modes, a suite of the engine's own
# unpacking upgraded and one of the rpm tool's upgraded asking for the other, with the rpm tool
# only), in a private mount namespace (tools/sweep/lib.sh), from the state the mode starts from,
# on a stage where another user (4242) can write every folder the docs let a root run use so:
#   /tmp          sticky and writable by everybody (a folder of the audit bound there): TMPDIR,
#                 the download-only run's download folder, the parent of the suites' folders
#                 (/tmp/acme, /tmp/orca, /tmp/pike, /tmp/common)
#   STAGE/pub     sticky and writable by everybody: tmp_dir (the online run's download folder is
#                 made below it)
#   STAGE/wd      the working folder, with an ACL entry that lets user 4242 write it (the log
#                 goes elsewhere then)
# /tmp also holds a file of theirs (/tmp/4242-notes). The answer files ask for the built-in check of a root run's display (SWEEP_ROOT_CHECK, see
# tools/sweep/make-suites.sh). The online mode asks a local server (tools/sweep/serve.py,
# python3's http.server) for the download service and the packages; without python3 it is left
# out, with a line that says so. Each run goes under strace -f (the programs it starts too: the
# rpm tool, tar, the shells), and tools/sweep/audit.awk checks the trace by the rules of its axis:
#
#   names    twice (without a temporary folder, "plain", and with --TEMP_FOLDER /tmp/kest-temp,
#            "temp"): a name passes a folder others can write only when that folder is sticky and
#            the next entry is root's own; in such a folder an entry is made only exclusively
#            through the folder's held descriptor, and opened, changed (mode, owner, times) or
#            removed only when it is root's own, or, opened without following a link through the
#            held folder, when its descriptor is checked (fstat) before any other use. Who can
#            write a folder is read before the run (a folder the run made, after it). Left out,
#            as the issue leaves them out: the scriptlets' own files (what the shells the run
#            starts do below the suites' folders). The run itself must go well (exit code 0; backend-other
#            is refused: another exit code).
#   canary   once with every variable of tools/sweep/canaries.txt set to a path (or a command, a
#            proxy) below STAGE/canary, a folder of user 4242 ("all"), and once for each variable
#            the engine reads by name and checks as a folder (HOME, TMPDIR, RPM_CONFIGDIR) set
#            alone to a folder of theirs: any open, exec, connect or change of a canary path in
#            any process of the run, any connect to a canary port, and any file the run leaves in
#            the canary folder (a canary command that ran) is named with its variable. The run
#            "all" must go well; a folder variable's run goes well or refuses the folder with a
#            line naming it.
#   remade   for every mode but install, download-only, backend-other and online: the suite's
#            install folder vanished and user 4242 made it again, its bin and .scripts their
#            links to root-only folders that hold root's files (STAGE/vault), its other entries
#            copies of theirs. Any make, open, change, removal or rename below that folder, any
#            reach into the vault, any rpm transaction and scriptlet, a success line, a change of
#            their files or root's, or an ending without a line naming the folder is named: the
#            run must refuse the folder before it touches anything (a look at an entry's status
#            aside).
#   faults   the take-back and clean-up paths: the mode again with one fault of the fault sweep
#            injected (tools/sweep/points.awk lists the points of the plain run; each mode and
#            back-end gets --faults-sample of them, a point and a fault each, EIO, ENOSPC, EACCES
#            or a kill, chosen with --seed), checked by the names rules whatever the run ends
#            with; after a kill, the next run of the mode too ("...-next"). strace counts the calls
#            of each process apart, and under -f the same call number of the programs the engine
#            starts gets the fault too: more faults than the point, never fewer.
#
# Results: OUT/AXIS/MODE-BACKEND-RUN/ (the run's screen, log and trace, the folders table, the
# calls that break a rule: violations.txt), OUT/summary.txt (per run: the exit code, the names
# checked by name and through held descriptors, the calls the axis's own rules checked, the
# violations; then per mode and axis). The exit status is 1 when a call breaks a rule or a run
# fails, 2 when the audit cannot run or its checker fails on a run (an error of gawk, a trace that
# is missing or empty): such a run is never counted as clean. It runs as root and needs strace,
# gawk, getfacl and setfacl (python3 for the online mode).
#
# --axis A            the axes (repeatable; default all)
# --faults-sample N   the faulted runs per mode and back-end (default 3)
# --seed S            the seed of their choice (default 1)
# -j N                N runs at once, each in its own copy of the state and mount namespace
# --keep              keep the traces of the runs without a violation too
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/sweep/lib.sh"
. "$here/sweep/audit-stage.sh"
. "$here/sweep/oracle.sh"

OTHER=4242 # the user who can write the folders of the stage
REMADE_MODES="modify-drop modify-add repair upgrade uninstall shared-uninstall backend-keep"

# The state the mode $1 starts from with the back-end $2: OUT/base/MODE-BACKEND.
make_base() {
    local mode=$1 backend=$2 base=$OUT/base/$1-$2 cfg
    export SWEEP_BACKEND=$backend
    sweep_new_stage root "$base"
    # Another user's file in /tmp, which no run has any business with.
    echo "notes of user $OTHER" >"$base/ptmp/$OTHER-notes"
    chown "$OTHER:$OTHER" "$base/ptmp/$OTHER-notes"
    mkdir "$base/pub"
    chmod 1777 "$base/pub"
    chmod 0755 "$base/wd"
    setfacl -m "u:$OTHER:rwx" "$base/wd"
    if [ -n "$port" ]; then
        { cat "$base/run/acme.cfg"; echo "VXR_URL=http://127.0.0.1:$port/vxr/service"; } >"$base/run/online.cfg"
    fi
    for cfg in "$base"/run/*.cfg; do echo "SWEEP_ROOT_CHECK=yes" >>"$cfg"; done
    sweep_in_stage root "$base" sweep_mode_setup root "$mode" "$OUT/setup/$mode-$backend" >"$OUT/setup/$mode-$backend.log" 2>&1 ||
        { echo "$mode $backend: the state the mode starts from cannot be made (see $OUT/setup/$mode-$backend.log)" >&2; return 1; }
}

# The suite folder the remade stage of the mode $1 makes again.
remade_folder() {
    if [ "$1" = shared-uninstall ]; then echo /tmp/orca; else echo /tmp/acme; fi
}

# The checker on the run in $1 (its copy of the stage $2 after the run, the rules $3 and more
# gawk options after them): the folders table (who could write each folder before the run) and
# the violations. 1 when it fails, with the reason on standard error.
check_trace() {
    local res=$1 copy=$2 rules=$3
    shift 3
    [ -s "$res/trace" ] || { echo "no trace or an empty one" >&2; return 1; }
    [ -s "$res/before.txt" ] || { echo "no folders table of the stage before the run" >&2; return 1; }
    gawk -v pass=folders -f "$here/sweep/trace.awk" -f "$here/sweep/audit.awk" "$res/trace" >"$res/folder-list.txt" ||
        { echo "gawk ended with $? on the folders" >&2; return 1; }
    [ -s "$res/folder-list.txt" ] || { echo "the trace names no folder" >&2; return 1; }
    sweep_in_stage root "$copy" folders_table <"$res/folder-list.txt" >"$res/after.txt" ||
        { echo "the folders cannot be looked at" >&2; return 1; }
    [ -s "$res/after.txt" ] || { echo "the folders table is empty" >&2; return 1; }
    # Who could write a folder before the run; a folder that was not there, as the run left it.
    awk -F'\t' 'NR == FNR { if ($4 == 1) { w[$1] = $2; s[$1] = $3 } next }
                { if ($1 in w) print $1 "\t" w[$1] "\t" s[$1]; else print $1 "\t" $2 "\t" $3 }' \
        "$res/before.txt" "$res/after.txt" >"$res/folders.txt"
    gawk -v pass=calls -v rules="$rules" -v folders="$res/folders.txt" -v owned="$res/owned.txt" \
        -v suites=/tmp/acme:/tmp/orca:/tmp/pike:/tmp/common "$@" \
        -f "$here/sweep/trace.awk" -f "$here/sweep/audit.awk" "$res/trace" >"$res/violations.txt" ||
        { echo "gawk ended with $? on the calls" >&2; return 1; }
    grep -q "^# checked ${rules%%,*} " "$res/violations.txt" || { echo "the checker gave no count" >&2; return 1; }
}

# One run of the mode $1 with the back-end $2 on the axis $3 (names, canary, remade, faults), the
# run $4 (names: plain or temp; canary: all or a folder variable; remade: remade; faults: a point,
# CALL:N:FAULT); its results in OUT/AXIS/MODE-BACKEND-RUN and a line each in OUT/results/.
audit_run() {
    local mode=$1 backend=$2 axis=$3 run=$4
    local id=$mode-$backend-${run//:/-} copy=$OUT/work/$axis-$mode-$backend-${run//:/-}
    rm -rf "$copy"
    cp -a "$OUT/base/$mode-$backend" "$copy"
    audit_one "$mode" "$backend" "$axis" "$run" "$id" "$copy" || true
    if [ "$axis" = faults ] && [ "${run##*:}" = KILL ] && [ -f "$OUT/faults/$id/hit" ]; then
        # The next run cleans up what the killed one left.
        audit_one "$mode" "$backend" "$axis" "$run+next" "$id-next" "$copy" || true
    fi
    rm -rf "$copy"
}

# Runs and checks one run ($1-$4 as audit_run's, $5 its name, $6 its copy of the stage).
audit_one() {
    local mode=$1 backend=$2 axis=$3 run=$4 id=$5 copy=$6
    local res=$OUT/$axis/$id rc=0 rules=names extra folder="" var="" status=ok problems=()
    local wrap=(strace -f -qq -y -yy -s 256 -o "$res/trace" -e trace=%file,%desc,%process,%network) opts=()
    rm -rf "$res"
    mkdir -p "$res"
    export SWEEP_BACKEND=$backend
    sweep_mode_run "$mode"
    extra="--tmp_dir $STAGE/pub"
    [ "$run" != temp ] || extra+=" --TEMP_FOLDER /tmp/kest-temp"
    case $axis in
    canary)
        rules=canary
        mkdir -m 0755 "$copy/canary"
        while IFS=$'\t' read -r name kind value; do
            [ "$kind" = folder ] && mkdir -m 0755 "$copy/canary/$name"
        done <"$OUT/canaries.env"
        chown -R "$OTHER:$OTHER" "$copy/canary"
        [ "$run" = all ] || var=$run
        while IFS=$'\t' read -r name kind value; do
            if [ "$run" = all ] && [ "$kind" != folder ] || [ "$name" = "$var" ]; then wrap+=(-E "$name=$value"); fi
        done <"$OUT/canaries.env"
        opts=(-v canary="$STAGE/canary" -v canaries="$OUT/canaries.tsv" -v folder_var="$var")
        find "$copy/canary" | sed "s|^$copy|$STAGE|" | sort >"$res/canary.before"
        ;;
    remade)
        rules=remade
        folder=$(remade_folder "$mode")
        sweep_in_stage root "$copy" remade_stage "$folder" "$OTHER" "$STAGE/vault" >"$res/remade.log" 2>&1 ||
            { echo "FAIL $mode $backend remade: the stage cannot be made (see $res/remade.log)" >&2; return 1; }
        sweep_in_stage root "$copy" tree_listing "$folder" "$STAGE/vault" >"$res/tree.before"
        opts=(-v remade="$folder" -v vault="$STAGE/vault")
        ;;
    faults)
        if [[ $run != *+next ]]; then
            local call=${run%%:*} rest=${run#*:}
            local n=${rest%%:*} fault=${rest#*:}
            if [ "$fault" = KILL ]; then
                wrap+=(-e "inject=$call:signal=SIGKILL:when=$n")
            else
                wrap+=(-e "inject=$call:error=$fault:when=$n")
            fi
        fi
        ;;
    esac
    sweep_in_stage root "$copy" root_entries >"$res/owned.txt"
    sweep_in_stage root "$copy" stage_folders_table >"$res/before.txt"
    sweep_in_stage root "$copy" sweep_run_engine root "$res/run" "$RUN_MEDIA" "$RUN_ARGS $extra" "${wrap[@]}" || rc=$?
    # The log of a root run whose working folder others can write is /tmp/install.log.
    [ -f "$res/run.log" ] || cp "$copy/ptmp/install.log" "$res/run.log" 2>/dev/null || true

    if ! check_trace "$res" "$copy" "$rules" "${opts[@]}" 2>"$res/checker.txt"; then
        status=checker-failed
        echo "FAIL $mode $backend $axis $run: the checker failed: $(head -1 "$res/checker.txt")" >&2
    fi
    local screen
    screen=$(cat "$res/run.out" "$res/run.err" 2>/dev/null || true)
    case $axis in
    names)
        if [ "$RUN_REFUSED" = yes ]; then
            [ "$rc" != 0 ] || problems+=("the run ended with 0 where the mode is refused")
        else
            [ "$rc" = 0 ] || problems+=("the run ended with $rc: $(grep . <<<"$screen" | head -1)")
        fi
        ;;
    canary)
        local made
        made=$(find "$copy/canary" | sed "s|^$copy|$STAGE|" | sort | comm -13 "$res/canary.before" - || true)
        while read -r path; do
            [ -n "$path" ] || continue
            local base=${path#"$STAGE/canary/"}
            printf 'canary\t-\t%s: the run left %s\t-\n' "${base%%[!A-Za-z0-9_]*}" "$path" >>"$res/violations.txt"
        done <<<"$made"
        if [ "$run" = all ]; then
            [ "$rc" = 0 ] || [ "$RUN_REFUSED" = yes ] || problems+=("the run ended with $rc: $(grep . <<<"$screen" | head -1)")
        elif [ "$rc" != 0 ] && ! grep -qF "$STAGE/canary/$var" <<<"$screen"; then
            problems+=("the run ended with $rc without a line naming $STAGE/canary/$var: $(grep . <<<"$screen" | head -1)")
        fi
        ;;
    remade)
        local success
        success=$(grep -E "$SUCCESS_LINE" <<<"$screen" || true)
        [ -z "$success" ] || problems+=("a success line: $success")
        if [ "$rc" = 0 ] || ! grep -E "(^|[^[:alnum:]_./-])$folder([^[:alnum:]_./-]|$)" <<<"$screen" | grep -qi refused; then
            problems+=("no line that refuses $folder: exit code $rc, $(grep . <<<"$screen" | head -1)")
        fi
        sweep_in_stage root "$copy" tree_listing "$folder" "$STAGE/vault" >"$res/tree.after"
        if ! cmp -s "$res/tree.before" "$res/tree.after"; then
            problems+=("what user $OTHER made there or root's files changed: $(diff "$res/tree.before" "$res/tree.after" | grep '^[<>]' | head -2 | tr '\n' ' ')")
        fi
        ;;
    faults)
        if [[ $run != *+next ]]; then
            # The point is reached when the engine's own process (the trace's first) got the fault.
            local engine
            engine=$(awk '{ print $1; exit }' "$res/trace" 2>/dev/null || true)
            grep -m1 -E "^$engine +(.*\(INJECTED\)|\+\+\+ killed by SIGKILL)" "$res/trace" >"$res/hit" 2>/dev/null ||
                { rm -f "$res/hit"; status=missed; }
        fi
        ;;
    esac
    for problem in "${problems[@]}"; do
        printf '%s\t-\t%s\t-\n' "$axis" "$problem" >>"$res/violations.txt"
    done

    local names_line axis_line violations
    names_line=$(sed -n 's/^# checked names //p' "$res/violations.txt" 2>/dev/null || true)
    axis_line=$(sed -n "s/^# checked $rules //p" "$res/violations.txt" 2>/dev/null || true)
    [ "$rules" != names ] || axis_line=-
    violations=$(grep -vc '^#' "$res/violations.txt" 2>/dev/null || true)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$backend" "$axis" "$run" "$rc" \
        "$(cut -d' ' -f1 <<<"${names_line:--}")" "$(cut -d' ' -f3 <<<"${names_line:--}")" "${axis_line:--}" \
        "${violations:-0}" "$status" >"$OUT/results/$axis-$id"
    if [ "${violations:-0}" != 0 ]; then
        local what=""
        [ "$axis" != canary ] || what=" of $(grep -v '^#' "$res/violations.txt" | cut -f3 | sed 's/:.*//' | sort -u | paste -sd' ')"
        echo "FAIL $mode $backend $axis $run: $violations violations$what ($res/violations.txt)" >&2
    fi
    [ "$KEEP" = yes ] || [ "${violations:-0}" != 0 ] || [ "$status" = checker-failed ] ||
        { [ "$axis" = names ] && [ "$run" = plain ]; } || rm -f "$res/trace"
    [ "$status" != checker-failed ] && [ "${violations:-0}" = 0 ]
}

# The faulted runs of the mode $1 with the back-end $2: --faults-sample points (a call of the
# plain run and a fault each) chosen with the seed, one a line "CALL:N:FAULT".
fault_points() {
    local trace=$OUT/names/$1-$2-plain/trace
    [ -s "$trace" ] || return 0
    gawk -v own="$STAGE:/opt:/tmp" -v workdir="$STAGE/wd" -v calls="$CALLS" -f "$here/sweep/trace.awk" \
        -f "$here/sweep/points.awk" "$trace" |
        gawk -F'\t' -v seed="$SEED|$1|$2" -v sample="$FAULTS_SAMPLE" '
            BEGIN { n = split("EIO ENOSPC EACCES KILL", faults, " "); for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i }
            /^#/ { next }
            { for (i = 1; i <= n; i++) points[++count] = $1 ":" $2 ":" faults[i] }
            END {
                # A seed from the text: the same text gives the same choice on every machine.
                h = 7
                for (i = 1; i <= length(seed); i++) h = (h * 131 + code[substr(seed, i, 1)]) % 2147483629
                srand(h)
                for (i = 1; i <= count && i <= sample; i++) {
                    j = i + int(rand() * (count - i + 1))
                    t = points[i]; points[i] = points[j]; points[j] = t
                    print points[i]
                }
            }'
}

case ${1:-} in
--base-job) shift; make_base "$@"; exit ;;
--run-job) shift; read -r -a job <<<"$1"; audit_run "${job[@]}"; exit 0 ;;
esac

build=$SWEEP_REPO/build-test out="" modes=() backends=(rpm nonrpm) axes=() KEEP=no FAULTS_SAMPLE=3 SEED=1 jobs=1
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    --mode) if [ "$2" = modify ]; then modes+=(modify-drop modify-add); else modes+=("$2"); fi; shift ;;
    --backend) backends=("$2"); shift ;;
    --axis) axes+=("$2"); shift ;;
    --faults-sample) FAULTS_SAMPLE=$2; shift ;;
    --seed) SEED=$2; shift ;;
    -j) jobs=$2; shift ;;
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
[ ${#axes[@]} -gt 0 ] || axes=(names canary remade faults)
for axis in "${axes[@]}"; do
    case $axis in names | canary | remade | faults) ;; *) sweep_die "--axis is names, canary, remade or faults" ;; esac
done
[[ $FAULTS_SAMPLE =~ ^[0-9]+$ ]] || sweep_die "--faults-sample takes a number"
[[ $jobs =~ ^[1-9][0-9]*$ ]] || sweep_die "-j takes a number"
[ "$(id -u)" = 0 ] || sweep_die "runs as root (each run is made as root in a mount namespace of its own)"
sweep_need strace gawk rpm rpmbuild unshare getfacl setfacl
sweep_find_build "$build"
[ -n "$out" ] || out=$build/path-audit
rm -rf "$out"
mkdir -p "$out"
OUT=$(cd "$out" && pwd)
case $OUT/ in /tmp/*) sweep_die "the output folder must not lie below /tmp, which the runs see as a folder of the audit" ;; esac
STAGE=$OUT/stage SUITES=$OUT/suites
SWEEP_SOURCES="$here/sweep/lib.sh $here/sweep/audit-stage.sh"
SWEEP_ROOT_SUITES=/tmp SWEEP_TMPDIR=/tmp SWEEP_DOWNLOAD=/tmp SWEEP_CWD=$STAGE/wd SWEEP_BINDS=ptmp:/tmp
export OUT STAGE SUITES SWEEP_SOURCES SWEEP_ROOT_SUITES SWEEP_TMPDIR SWEEP_DOWNLOAD SWEEP_CWD SWEEP_BINDS KEEP FAULTS_SAMPLE SEED
mkdir -p "$STAGE" "$OUT"/{work,base,setup,results}
started=$(date +%s)
bash "$here/sweep/make-suites.sh" "$build" "$SUITES" >/dev/null

# The canaries: each variable's value with its path (STAGE/canary/NAME), and the table the checker
# reads (NAME, KIND, PORT).
grep -v '^#' "$here/sweep/canaries.txt" | sed '/^$/d' |
    gawk -F'\t' -v canary="$STAGE/canary" -v env="$OUT/canaries.env" -v table="$OUT/canaries.tsv" '
        NF != 3 || $2 !~ /^(path|loader|port|folder|value)$/ { print "canaries.txt: no canary: " $0 > "/dev/stderr"; exit 2 }
        {
            file = $1
            gsub(/[^A-Za-z0-9_]/, "", file)
            path = canary "/" file
            up = "../../../../../../../../../../../../../../../.." path
            value = $3
            port = $2 == "port" ? 47300 + (++ports) : ""
            gsub(/\{\}/, path, value)
            gsub(/\{up\}/, up, value)
            gsub(/\{port\}/, port, value)
            printf "%s\t%s\t%s\n", $1, $2, value > env
            printf "%s\t%s\t%s\n", file, $2, port > table
        }' || sweep_die "tools/sweep/canaries.txt cannot be read"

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
export port

has_axis() {
    case " ${axes[*]} " in *" $1 "*) return 0 ;; esac
    return 1
}

# The states the modes start from, then the runs of each axis, then the faulted runs (their points
# come from the plain runs' traces).
pairs=()
for mode in "${modes[@]}"; do
    if [ "$mode" = online ] && [ -z "$port" ]; then continue; fi
    for backend in "${backends[@]}"; do
        # The back-end modes are about the rpm tool beside the engine's own unpacking.
        if [[ " $SWEEP_ROOT_MODES " == *" $mode "* ]] && [ "$backend" != rpm ]; then continue; fi
        pairs+=("$mode $backend")
    done
done
printf '%s\n' "${pairs[@]}" | xargs -d '\n' -P "$jobs" -n 1 sh -c 'bash "$0" --base-job $1' "$0" ||
    sweep_die "the states the modes start from cannot be made (see $OUT/setup)"
runs=()
for pair in "${pairs[@]}"; do
    read -r mode backend <<<"$pair"
    if has_axis names || has_axis faults; then runs+=("$pair names plain"); fi
    if has_axis names; then runs+=("$pair names temp"); fi
    if has_axis canary; then
        runs+=("$pair canary all")
        while IFS=$'\t' read -r name kind _; do
            [ "$kind" != folder ] || runs+=("$pair canary $name")
        done <"$OUT/canaries.env"
    fi
    if has_axis remade && [[ " $REMADE_MODES " == *" $mode "* ]]; then runs+=("$pair remade remade"); fi
done
printf '%s\n' "${runs[@]}" | xargs -d '\n' -P "$jobs" -n 1 bash "$0" --run-job
all_runs=("${runs[@]}")
if has_axis faults; then
    runs=()
    for pair in "${pairs[@]}"; do
        read -r mode backend <<<"$pair"
        while read -r point; do runs+=("$pair faults $point"); done < <(fault_points "$mode" "$backend")
    done
    [ ${#runs[@]} -eq 0 ] || printf '%s\n' "${runs[@]}" | xargs -d '\n' -P "$jobs" -n 1 bash "$0" --run-job
    all_runs+=("${runs[@]}")
fi
[ "$KEEP" = yes ] || [ ! -d "$OUT/names" ] || find "$OUT/names" -path '*-plain/trace' -exec sh -c '
    for trace; do [ -s "${trace%/trace}/violations.txt" ] && grep -qv "^#" "${trace%/trace}/violations.txt" || rm -f "$trace"; done' sh {} +

# The counts: per run, then per mode and axis.
status=0
{
    printf '%-17s %-7s %-7s %-22s %4s %8s %6s %7s %10s  %s\n' mode backend axis run exit by-name held checked violations note
    find "$OUT/results" -type f -print0 | sort -z | xargs -0 -r cat |
        awk -F'\t' '{ printf "%-17s %-7s %-7s %-22s %4s %8s %6s %7s %10s  %s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, ($10 == "ok" ? "" : $10) }'
    echo
    printf '%-17s %-7s %6s %10s %10s\n' mode axis runs checked violations
    find "$OUT/results" -type f -print0 | sort -z | xargs -0 -r cat |
        awk -F'\t' '{ key = $1 " " $3; keys[key] = 1; runs[key]++; checked[key] += ($6 == "-" ? 0 : $6 + $7) + ($8 == "-" ? 0 : $8)
                      bad[key] += $9; all_runs++; all_checked += ($6 == "-" ? 0 : $6 + $7) + ($8 == "-" ? 0 : $8); all_bad += $9 }
             END { n = asorti(keys, sorted)
                   for (i = 1; i <= n; i++) { split(sorted[i], k, " ")
                       printf "%-17s %-7s %6d %10d %10d\n", k[1], k[2], runs[sorted[i]], checked[sorted[i]], bad[sorted[i]] }
                   printf "%-25s %6d %10d %10d\n", "all", all_runs, all_checked, all_bad }'
} >"$OUT/summary.txt"
cat "$OUT/summary.txt"
if find "$OUT/results" -type f -print0 | xargs -0 -r cat | awk -F'\t' '$9 != 0 { bad = 1 } END { exit !bad }'; then status=1; fi
failed_checks=$(find "$OUT/results" -type f -print0 | xargs -0 -r cat | awk -F'\t' '$10 == "checker-failed"' | wc -l)
if [ "$failed_checks" != 0 ]; then
    echo "path-audit.sh: the checker failed on $failed_checks runs: their counts are not counted as clean (see checker.txt of each)" >&2
    status=2
fi
# A run that gave no result (its stage could not be made, its job ended early) was not checked.
for job in "${all_runs[@]}"; do
    read -r mode backend axis run <<<"$job"
    if [ ! -f "$OUT/results/$axis-$mode-$backend-${run//:/-}" ]; then
        echo "path-audit.sh: the run $job gave no result: it was not checked" >&2
        status=2
    fi
done
elapsed=$(($(date +%s) - started))
echo "$((elapsed / 60)) min $((elapsed % 60)) s; results in $OUT"
rm -rf "$OUT/work" "$STAGE"
exit $status

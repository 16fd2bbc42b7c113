#!/usr/bin/env bash
# The fault sweep: every system call a run of the engine makes on its own files and the user's,
# made to fail in turn (or to bring a signal), each failure checked by one oracle.
#
#   bash tools/fault-sweep.sh [--build DIR] [--out DIR] [--mode M]... [--user ordinary|root]
#                             [--backend rpm|nonrpm] [--faults EIO,ENOSPC,...] [--point CALL:N]
#                             [--points FILE] [--sample K [--pairs P] --seed S|commit] [-j N]
#                             [--keep] [--reuse]
#
# The suites are built from the walk-through's sources by tools/sweep/make-suites.sh (Acme Tools
# 1.0 and 1.1, Orca and Pike with a shared component). For each kind of run (an ordinary user, uid
# 65534; root with the rpm tool and a private rpm database, "root"; root with the engine's own
# unpacking, --INSTALL_MODE NONRPM, "root-nonrpm"; root's /opt and /run bound to folders of the
# sweep in a private mount namespace) and each mode (tools/sweep/lib.sh: install, modify-drop,
# modify-add, repair, upgrade, uninstall, shared-uninstall, shared-last (the last user's uninstall
# of the shared package), download-only; "--mode modify" names both modifies), the sweep
#   1. makes the state the mode starts from (the user's edit of the %config file among it), and
#      runs the mode once under strace -f: the run without a fault must hold the oracle too, and
#      its trace the durability check (tools/sweep/durability.awk: each file renamed into place
#      flushed before, its folder after; the commit's order; nothing written once the closing
#      line is on the screen);
#   2. lists the calls of that run on the stage's files (tools/sweep/points.awk: the engine's own
#      records, markers, settings, database, install folders, temporary and log folders, root's
#      run lock; the opens, reads, writes, closes, flushes, renames, removals...): each point is a
#      call's name and its number N among the engine's calls of that name;
#   3. runs the mode again from the same state for each point and each fault, with strace's
#      injection at exactly that call (-e inject=CALL:error=EIO:when=N, ENOSPC, EACCES, or
#      signal=SIGKILL, SIGTERM, SIGHUP, SIGINT: faults KILL, TERM, HUP, INT), then the same media
#      again, then an uninstall, and checks the oracle (tools/sweep/oracle.sh, its head lists the
#      clauses): the exit code, the log's "Exit code is" line and the closing line agree, an exit
#      code 2 or 3 names what failed (3 only for what the docs give it), the state right after the
#      fault is the asked one, the one before, or marked for the next run, the records name what
#      is installed, nothing is left in the temporary and working folders, the user's edit is
#      never lost, the next run and the uninstall reach the documented state with nothing left.
# Every run looks for another running installer (no --ignore_marker_file), so the runs after a
# killed one meet the run lock it left. strace counts the calls of each process apart, so the
# injection traces the engine's own process; in root's modes the programs of SWEEP_PROGRAMS
# (default "rpm sh": the rpm tool and the shell the engine starts for each command, a scriptlet's
# too) are reached apart, through wrappers bound over them in the runs' namespace
# (tools/sweep/wrap-programs.sh): their points are named "NAME.K/CALL" (the Kth invocation of
# NAME) and swept with each fault as the engine's are. The calls of other programs (tar, ...)
# are counted in the listing ("# child" lines of OUT/points/*) but not swept. SWEEP_PROGRAMS="" in
# the environment sweeps the engine alone.
# The mode "damaged-package" (tools/sweep/damage.sh) faults no call: it damages each package file of
# the suites' installs, an upgrade and a repair in turn at a spread of places (the lead, the header
# index and data, the payload's start, middle and end, cut short), for both users and, for root,
# both back-ends, and expects the run to refuse the package with nothing written, or to succeed
# with every file whole, then the next run and the uninstall as above. Its --point is
# RUN/BACKEND:FILE@PLACE (the reproduction line of a failing one names it).
#
# A point not reached (the fault never hit the call: the run took another way) is counted apart;
# more than MISSED_ALLOWED (3, below) of them count as failing points each.
#
# --build DIR      the build folder whose engine (plain/install, else install) and cabpack run
#                  (default build-test)
# --out DIR        where everything goes (default DIR/fault-sweep of the build); emptied first
# --mode M         the modes (repeatable; default all); --user: one user (default both);
#                  --backend: root's back-end (default both)
# --faults LIST    the faults (default all: EIO,ENOSPC,EACCES,KILL,TERM,HUP,INT)
# --point CALL:N   only that point (the reproduction line of a failing point names it); "none":
#                  only the runs without a fault
# --points FILE    only the points FILE names by their keys, one a line (the last column but one of
#                  OUT/jobs.tsv: KIND|MODE|CALL|PATH|NUMBER|FAULT, the path below the stage)
# --programs       only the points of the programs the engine starts (root's modes)
# --sample K --seed S
#                  K points (a point and a fault each) chosen at random with the seed S, in turn
#                  from each kind and mode asked for: each point is picked by its kind, mode,
#                  call, path and number among that call's calls at that path, so that a seed
#                  keeps its points while the engine's other calls change. "--seed commit": the
#                  seed is the source tree's commit (its sources' hash without git), printed
# --pairs P        only P of the kinds and modes asked for, chosen with the seed (a short sample)
# -j N             N points at once, each in its own copy of the state and mount namespace
# --keep           keep the results of the points that held too (a failing point's always stay)
# --reuse          keep the suites, states and listings an earlier sweep left in OUT, check its
#                  runs without a fault again and run the points asked for (after a change of
#                  the oracle; an engine changed since needs a new sweep)
#
# Results: OUT/results/KIND/MODE/ID-CALL-N-FAULT/ (the runs' screens, logs and the injection's
# trace, the verdict) for every failing point; OUT/summary.txt (points tried, held, failed, not
# reached, per kind, mode and fault) and OUT/failures.txt (each failing point, its clauses and
# the line that runs it again). The exit status is 1 when a point failed, 2 when the sweep could
# not run. It runs as root (mount namespaces) and needs strace, gawk, rpm and rpmbuild.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/sweep/lib.sh"
. "$here/sweep/oracle.sh"
. "$here/sweep/wrap-programs.sh"
. "$here/sweep/damage.sh"
# Every fault the sweep knows (the default), and how many points may go unreached (the fault never
# hit the call) before each one that is counts as a failing point.
SWEEP_FAULTS=EIO,ENOSPC,EACCES,KILL,TERM,HUP,INT
MISSED_ALLOWED=3

# One point (a line of the job list: user, mode, id, call, N, fault, path, tab-separated), run in
# a copy of its mode's state: its verdict goes to OUT/verdicts/, its results stay when it failed.
run_point() {
    local kind mode id call n fault path user
    IFS=$'\t' read -r kind mode id call n fault path _ <<<"$1"
    user=$(kind_user "$kind")
    local key=$kind-$mode-$id-$fault
    local res=$OUT/results/$kind/$mode/$id-$call-$n-$fault copy=$OUT/work/$key
    rm -rf "$res" "$copy"
    mkdir -p "$res"
    cp -a "$OUT/base/$kind-$mode" "$copy"
    sweep_in_stage "$user" "$copy" sweep_job "$user" "$mode" "$call" "$n" "$fault" "$path" "$res" \
        "$OUT/fresh-$kind.list" "$OUT/points/$kind-$mode.known" >"$res/job.log" 2>&1 ||
        { echo failed; echo "exit-code: the point's runs could not be made (see job.log)"; } >>"$res/verdict"
    rm -rf "$copy"
    local verdict
    verdict=$(head -1 "$res/verdict" 2>/dev/null || echo failed)
    {
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$verdict" "$kind" "$mode" "$id" "$call" "$n" "$fault" "$path"
        tail -n +2 "$res/verdict" 2>/dev/null | sed 's/^/\t/' || true
        [ ! -f "$res/drift" ] || sed 's/^/\tnote: /' "$res/drift"
    } >"$OUT/verdicts/$key"
    if [ "$verdict" = failed ]; then
        echo "FAIL $kind $mode $call:$n $fault ($path): $(sed -n 2p "$res/verdict")" >&2
    elif [ "$KEEP" != yes ]; then
        rm -rf "$res"
    fi
}

# The state the mode $2 starts from for the kind $1, and its run without a fault, traced whole: the
# listing of its points (OUT/points/KIND-MODE.tsv). $3 "yes": the state and listing made before
# stay, and only the run without a fault is made and checked again.
prepare_mode() {
    local kind=$1 mode=$2 again=${3:-no} res own=$STAGE user
    user=$(kind_user "$kind")
    local base=$OUT/base/$kind-$mode
    if [ "$again" = yes ] && [ -f "$OUT/points/$kind-$mode.tsv" ]; then
        # The state and listing stay; the run without a fault is checked again.
        KEEP=yes run_point "$(printf '%s\t%s\t%s\t%s\t%s\t%s\t' "$kind" "$mode" baseline none 0 none)"
        echo "$kind $mode: the run without a fault $(head -1 "$OUT/results/$kind/$mode/baseline-none-0-none/verdict")"
        return
    fi
    rm -rf "$base"
    cp -a "$OUT/fresh-$kind" "$base"
    sweep_in_stage "$user" "$base" sweep_mode_setup "$user" "$mode" "$OUT/setup/$kind-$mode" >"$OUT/setup/$kind-$mode.log" 2>&1 ||
        { echo "$kind $mode: the state it starts from cannot be made (see $OUT/setup/$kind-$mode.log)" >&2; return 1; }
    KEEP=yes run_point "$(printf '%s\t%s\t%s\t%s\t%s\t%s\t' "$kind" "$mode" baseline none 0 none)"
    res=$OUT/results/$kind/$mode/baseline-none-0-none
    [ ! -s "$res/leftover" ] || cp "$res/leftover" "$OUT/points/$kind-$mode.known"
    [ "$user" != root ] || own=$STAGE:/opt:/run
    gawk -v own="$own" -v workdir="$STAGE/run" -v calls="$CALLS" -f "$here/sweep/trace.awk" -f "$here/sweep/points.awk" \
        "$res/fault.trace" \
        >"$OUT/points/$kind-$mode.tsv"
    # The calls of the programs the run started (root's modes: tools/sweep/wrap-programs.sh).
    [ ! -d "$res/wrap" ] || sweep_program_points "$res/wrap" "$own" >>"$OUT/points/$kind-$mode.tsv"
    echo "$kind $mode: $(grep -vc '^#' "$OUT/points/$kind-$mode.tsv") points; the run without a fault $(head -1 "$res/verdict")"
}

# A kind of run: the user and, for root, the back-end ("root" the rpm tool, "root-nonrpm" the
# engine's own unpacking). kind_user prints the user; kind_backend sets SWEEP_BACKEND and
# SWEEP_ENGINE_ARGS for the runs of the kind.
kind_user() {
    echo "${1%%-*}"
}
kind_backend() {
    case $1 in
    root-nonrpm) SWEEP_BACKEND=nonrpm SWEEP_ENGINE_ARGS="--INSTALL_MODE NONRPM" ;;
    root) SWEEP_BACKEND=rpm SWEEP_ENGINE_ARGS="" ;;
    *) SWEEP_BACKEND=nonrpm SWEEP_ENGINE_ARGS="" ;;
    esac
    export SWEEP_BACKEND SWEEP_ENGINE_ARGS
}

case ${1:-} in
--point-job) kind_backend "${2%%$'\t'*}"; run_point "$2"; exit 0 ;;
--prepare-job) kind_backend "${2%% *}"; prepare_mode $2; exit ;;
--damage-job) damage_run_job "$2"; exit 0 ;;
esac

build=$SWEEP_REPO/build-test out="" modes=() users=(ordinary root) backends=(rpm nonrpm) faults=$SWEEP_FAULTS
only="" listed="" sample=0 pairs=0 seed=1 jobs=1 KEEP=no reuse=no programs_only=no
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    --mode) if [ "$2" = modify ]; then modes+=(modify-drop modify-add); else modes+=("$2"); fi; shift ;;
    --user) users=("$2"); shift ;;
    --backend) backends=("$2"); shift ;;
    --faults) faults=$2; shift ;;
    --point) only=$2; shift ;;
    --points) listed=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
    --sample) sample=$2; shift ;;
    --seed) seed=$2; shift ;;
    --pairs) pairs=$2; shift ;;
    -j) jobs=$2; shift ;;
    --keep) KEEP=yes ;;
    --reuse) reuse=yes ;;
    --programs) programs_only=yes ;;
    *) sweep_die "unknown option $1 (see the head of $0)" ;;
    esac
    shift
done
# The whole sweep has the damaged-package mode too; a sample has it when it is named.
if [ ${#modes[@]} -eq 0 ] && [ "$sample" -gt 0 ]; then
    read -r -a modes <<<"$SWEEP_MODES"
fi
[ ${#modes[@]} -gt 0 ] || read -r -a modes <<<"$SWEEP_MODES $SWEEP_DAMAGE_MODE"
sweep_check_modes "$SWEEP_MODES $SWEEP_DAMAGE_MODE" "${modes[@]}"
# The damaged-package mode runs apart from the modes whose calls are faulted.
damaged=no
for mode in "${modes[@]}"; do [ "$mode" != "$SWEEP_DAMAGE_MODE" ] || damaged=yes; done
read -r -a modes <<<"$(printf '%s\n' "${modes[@]}" | grep -vx "$SWEEP_DAMAGE_MODE" | tr '\n' ' ')"
kinds=()
for user in "${users[@]}"; do
    case $user in
    ordinary) kinds+=(ordinary) ;;
    root)
        for backend in "${backends[@]}"; do
            case $backend in rpm) kinds+=(root) ;; nonrpm) kinds+=(root-nonrpm) ;; *) sweep_die "--backend is rpm or nonrpm" ;; esac
        done
        ;;
    *) sweep_die "--user is ordinary or root" ;;
    esac
done
for fault in ${faults//,/ }; do
    case ",$SWEEP_FAULTS," in *",$fault,"*) ;; *) sweep_die "unknown fault $fault ($SWEEP_FAULTS)" ;; esac
done
[ "$(id -u)" = 0 ] || sweep_die "runs as root (each run is made in a mount namespace of its own)"
sweep_need strace gawk rpm rpmbuild unshare setpriv
sweep_find_build "$build"
if [ "$seed" = commit ]; then
    # The commit's seed: the first 28 bits of the commit's name, else of the sources' hash.
    seed=$(git -C "$SWEEP_REPO" rev-parse HEAD 2>/dev/null ||
        (cd "$SWEEP_REPO" && find CMakeLists.txt src main cliEngine tools examples -type f -print0 | sort -z | xargs -0 cat | sha256sum))
    seed=$((16#${seed:0:7}))
fi
case $seed in '' | *[!0-9]*) sweep_die "--seed is a number or \"commit\"" ;; esac
[ -n "$out" ] || out=$build/fault-sweep
if [ "$reuse" = yes ] && [ -d "$out/points" ]; then
    # The suites, states and listings of the sweep made there before; its points run again.
    find "$out/results" -mindepth 3 -maxdepth 3 ! -name 'baseline-*' -exec rm -rf {} +
    rm -rf "$out/verdicts" "$out/work" "$out/stage"
else
    reuse=no
    rm -rf "$out"
fi
mkdir -p "$out"
OUT=$(cd "$out" && pwd)
STAGE=$OUT/stage SUITES=$OUT/suites
SWEEP_SOURCES="$here/sweep/lib.sh $here/sweep/oracle.sh $here/sweep/wrap-programs.sh $here/sweep/damage.sh"
# The runs look for another running installer, as the docs' runs do: a run lock a killed run left
# is met by the runs after it.
SWEEP_DETECT=yes
export OUT STAGE SUITES SWEEP_SOURCES KEEP SWEEP_DETECT SWEEP_PROGRAMS
mkdir -p "$STAGE" "$OUT"/{base,points,results,verdicts,work,setup}
started=$(date +%s)
[ "$sample" = 0 ] || echo "a sample of $sample points, seed $seed"

# The kinds and modes swept, one "KIND MODE" line each; with --pairs, the K of them whose names give,
# with the seed, the lowest numbers.
for kind in "${kinds[@]}"; do
    for mode in "${modes[@]}"; do if sweep_mode_for "$kind" "$mode"; then echo "$kind $mode"; fi; done
done | gawk -v seed="$seed" -v k="$pairs" '
    BEGIN { for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i }
    { h = 7; text = seed "|" $0
      for (i = 1; i <= length(text); i++) h = (h * 131 + code[substr(text, i, 1)]) % 2147483629
      printf "%010d %s\n", h, $0 }' | sort | awk -v k="$pairs" 'k == 0 || NR <= k { print $2, $3 }' >"$OUT/pairs"
[ "$pairs" = 0 ] || echo "kinds and modes: $(paste -sd, "$OUT/pairs")"
kinds=()
while read -r kind _; do
    case " ${kinds[*]} " in *" $kind "*) ;; *) kinds+=("$kind") ;; esac
done <"$OUT/pairs"

[ "$reuse" = yes ] || bash "$here/sweep/make-suites.sh" "$build" "$SUITES" >/dev/null

# The states, and the run of each mode without a fault: the listing of its points.
[ "$reuse" = yes ] || for kind in "${kinds[@]}"; do
    (
        kind_backend "$kind"
        sweep_new_stage "$(kind_user "$kind")" "$OUT/fresh-$kind"
        sweep_in_stage "$(kind_user "$kind")" "$OUT/fresh-$kind" stage_list >"$OUT/fresh-$kind.list"
    )
done
sed "s/\$/ $reuse/" "$OUT/pairs" | xargs -r -d '\n' -P "$jobs" -n 1 bash "$0" --prepare-job || sweep_die "the modes' states cannot be made"

# The job list: every point with every fault, or those picked. A point's key names it by its kind,
# mode, call, path (below the stage, its random parts aside), its number among the calls of that
# name at that path, and the fault: the same key names the same point whatever the output folder,
# and while the calls before it change. A sample takes, from each kind and mode in turn, the point
# whose key gives, with the seed, the lowest number, so that every kind and mode has its share.
jobs_file=$OUT/jobs.tsv
: >"$jobs_file"
while read -r kind mode; do
    {
        grep -v '^#' "$OUT/points/$kind-$mode.tsv" |
            gawk -F'\t' -v user="$kind" -v mode="$mode" -v faults="$faults" -v only="$only" -v seed="$seed" -v stage="$STAGE" \
                -v programs="$programs_only" '
            BEGIN {
                nf = split(faults, f, ",")
                for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i
            }
            # A number from the text: the same text and seed give the same number on every machine.
            function key_hash(text,    h, i) {
                h = 7
                for (i = 1; i <= length(text); i++)
                    h = (h * 131 + code[substr(text, i, 1)]) % 2147483629
                return h
            }
            (only == "" || only == $1 ":" $2) && (programs != "yes" || $1 ~ /\//) {
                # The path below the stage, without its random parts (as unrandom, tools/sweep/oracle.sh,
                # makes it).
                at = index($3, stage) == 1 ? "STAGE" substr($3, length(stage) + 1) : $3
                at = gensub(/([._])[A-Za-z0-9]{6}(\/|$)/, "\\1XXXXXX\\2", "g", at)
                at = gensub(/;[0-9a-f]{16}(\/|$)/, ";STAGED\\1", "g", at)
                at = gensub(/\/#[0-9]+$/, "/#INODE", 1, at)
                seen[$1, at]++
                for (i = 1; i <= nf; i++) {
                    key = user "|" mode "|" $1 "|" at "|" seen[$1, at] "|" f[i]
                    printf "%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%010d\n", user, mode, NR, $1, $2, f[i], $3, key,
                        key_hash(seed "|" key)
                }
            }'
    } >>"$jobs_file"
done <"$OUT/pairs"
if [ -n "$listed" ]; then
    grep -v '^#' "$listed" | sed '/^$/d' | sort -u >"$OUT/listed.keys"
    awk -F'\t' 'NR == FNR { want[$0] = 1; next } $8 in want' "$OUT/listed.keys" "$jobs_file" >"$jobs_file.listed"
    mv "$jobs_file.listed" "$jobs_file"
    missing=$(($(wc -l <"$OUT/listed.keys") - $(wc -l <"$jobs_file")))
    [ "$missing" = 0 ] || echo "$missing points of $listed are no calls of these runs any more" >&2
fi
if [ "$sample" -gt 0 ]; then
    # Each kind and mode's points by their numbers; then the first of each, the second of each...
    sort -t$'\t' -k1,2 -k9,9 "$jobs_file" |
        awk -F'\t' '{ rank = ++seen[$1 "\t" $2]; printf "%06d\t%s\t%s\n", rank, $9, $0 }' |
        sort -t$'\t' -k1,1 -k2,2 -o "$jobs_file.ranked"
    awk -v n="$sample" 'NR <= n' "$jobs_file.ranked" | cut -f3- >"$jobs_file"
    rm -f "$jobs_file.ranked"
fi
echo "$(wc -l <"$jobs_file") points to run, $jobs at once"
xargs -r -d '\n' -P "$jobs" -n 1 bash "$0" --point-job <"$jobs_file" || true
[ "$damaged" = no ] || damage_sweep "${users[*]}" "$jobs" "$only" "$sample" "$seed" ||
    sweep_die "the damaged-package mode cannot run"

# The counts, and the failing points with the line that runs each again. The verdicts are read
# through find: a whole sweep's are more than one command line takes.
all_verdicts() {
    find "$OUT/verdicts" -type f -print0 | sort -z | xargs -0 -r cat
}
all_verdicts | awk -F'\t' '
    /^[a-z]/ { key = $2 " " $3 " " $7; keys[key] = 1; tried[key]++; count[key, $1]++
               total["tried"]++; total[$1]++ }
    END {
        printf "%-12s %-18s %-7s %6s %6s %6s %12s\n", "kind", "mode", "fault", "tried", "held", "failed", "not reached"
        n = asorti(keys, sorted)
        for (i = 1; i <= n; i++) {
            split(sorted[i], k, " ")
            printf "%-12s %-18s %-7s %6d %6d %6d %12d\n", k[1], k[2], k[3], tried[sorted[i]], count[sorted[i], "held"],
                count[sorted[i], "failed"], count[sorted[i], "missed"]
        }
        printf "%-39s %6d %6d %6d %12d\n", "all", total["tried"], total["held"], total["failed"], total["missed"]
    }' >"$OUT/summary.txt"
# A point not reached is a call the runs no longer make where the listing found it: a few are the
# runs' own variance (a retry, a folder met in another order); more than MISSED_ALLOWED count as
# failing points, each with the clause not-reached.
missed=$(all_verdicts | grep -c '^missed' || true)
awk -F'\t' -v out="$OUT" -v missed_fail="$([ "$missed" -gt "$MISSED_ALLOWED" ] && echo 1 || echo 0)" '
    function kind_options(kind) {
        return kind == "root-nonrpm" ? "--user root --backend nonrpm" : kind == "root" ? "--user root --backend rpm" : "--user " kind
    }
    /^failed/ || (missed_fail && /^missed/) {
        if (NR > 1) print ""
        where = $2 " " $3 " " $5 ":" $6 " " $7 " (" $8 ")"
        print where
        if ($7 == "none")
            printf "  again: bash tools/fault-sweep.sh %s --mode %s --point none\n", kind_options($2), $3
        else if ($3 == "damaged-package")
            printf "  again: bash tools/fault-sweep.sh --user %s --mode %s --point %s:%s\n", $2, $3, $5, $6
        else
            printf "  again: bash tools/fault-sweep.sh %s --mode %s --faults %s --point %s:%s\n", kind_options($2), $3, $7, $5, $6
        if ($3 == "damaged-package")
            printf "  results: %s/results/%s/%s/%s\n", out, $2, $3, $4
        else
            printf "  results: %s/results/%s/%s/%s-%s-%s-%s\n", out, $2, $3, $4, $5, $6, $7
        if ($1 == "missed")
            print "  not-reached: the fault never hit the call (more than the allowed few were not reached)"
        failing = 1; next }
    /^[a-z]/ { failing = 0; next }
    failing { print "  " substr($0, 2) }' <(all_verdicts) >"$OUT/failures.txt"
cat "$OUT/summary.txt"
[ "$missed" -le "$MISSED_ALLOWED" ] || echo "$missed points not reached, more than $MISSED_ALLOWED: they count as failing"
elapsed=$(($(date +%s) - started))
echo "$((elapsed / 60)) min $((elapsed % 60)) s; results in $OUT"
rm -rf "$OUT/work" "$STAGE"
if [ -s "$OUT/failures.txt" ]; then
    echo "failing points: $OUT/failures.txt"
    exit 1
fi

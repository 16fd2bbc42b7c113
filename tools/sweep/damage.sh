# The fault sweep's damaged-package mode (tools/fault-sweep.sh --mode damaged-package): each
# package file a run installs is damaged in turn at a spread of places, and the run is checked with
# it. Sourced after lib.sh and oracle.sh, never run.
#
# The places (damage_spots), 21 bytes overwritten with "X" unless said:
#   RPM package  lead (its magic), lead-name (the name in the lead, which no check covers: the rpm
#                tool installs such a file), signature-index (the signature header's first entry
#                after its region), header-index and header-data (three quarters into the main
#                header's index and data), payload-start, payload-middle, payload-end, and
#                cut-header and cut-payload (the file ends in the middle of the main header's data
#                or of the payload)
#   TGZ archive  gzip-magic, gzip-time (4 bytes: the gzip header's time, which no check covers),
#                data-start, data-middle, trailer (its 8 bytes of check values), cut (it ends in
#                its middle)
# For each user (an ordinary user, who unpacks every package itself; root, once with the rpm tool
# and once without: "rpm" and "own", the back-end), each run of SWEEP_DAMAGE_RUNS (lib.sh:
# installs of each suite, an upgrade over 1.0 with the user's edit, a repair), each package file of
# the run and each place, a job (damage_job) runs the media with the damaged file in place of its
# own (bound over it in the job's mount namespace) and checks:
#   refusal      the run refuses the package with nothing written: exit code 2, no closing line, a
#                line naming the package file on the screen (with the engine's own unpacking of an
#                install, the package's code 152 in the log; an RPM package the rpm tool refuses
#                is named by the tool's own line in the log), and the stage exactly as before the
#                run (every file, mode and content, and root's rpm database); or
#   asked-state  it succeeds with every file whole: exit code 0, the closing line, the suite as
#                asked (tools/sweep/oracle.sh, expect_installed)
# then, with the package file mended, the next run of the same media (next-run) and the suite's
# uninstall (uninstall), as a faulted point's runs are checked.

# The places of `file` (an RPM package or a TGZ archive), one a line: "NAME OFFSET LENGTH", or
# "NAME OFFSET cut" for a file that ends at OFFSET.
damage_spots() {
    local file=$1 size
    size=$(stat -c %s "$file")
    case $file in
    *.rpm)
        local sig main il dl index data payload
        sig=$((16 + 16 * $(damage_be32 "$file" 104) + $(damage_be32 "$file" 108)))
        main=$((96 + sig + (8 - sig % 8) % 8))
        il=$(damage_be32 "$file" $((main + 8)))
        dl=$(damage_be32 "$file" $((main + 12)))
        index=$((main + 16)) data=$((main + 16 + 16 * il))
        payload=$((data + dl))
        printf '%s %s %s\n' lead 0 21 lead-name 20 21 signature-index 128 21 \
            header-index $((index + (data - index) * 3 / 4)) 21 header-data $((data + dl * 3 / 4)) 21 \
            payload-start "$payload" 21 payload-middle $(((payload + size) / 2)) 21 payload-end $((size - 21)) 21 \
            cut-header $((data + dl / 2)) cut cut-payload $(((payload + size) / 2)) cut
        ;;
    *)
        printf '%s %s %s\n' gzip-magic 0 21 gzip-time 4 4 data-start 10 21 data-middle $((size / 2)) 21 \
            trailer $((size - 8)) 8 cut $((size / 2)) cut
        ;;
    esac
}

# The big-endian 32-bit number at offset $2 of the file $1.
damage_be32() {
    od -An -tu4 --endian=big -j "$2" -N4 "$1" | tr -d ' '
}

# Writes to $3 the file $1 damaged at the place $2 (a line of damage_spots: "NAME OFFSET LENGTH").
damage_make() {
    local file=$1 out=$3 name offset length
    read -r name offset length <<<"$2"
    cp "$file" "$out"
    if [ "$length" = cut ]; then
        truncate -s "$offset" "$out"
    else
        head -c "$length" /dev/zero | tr '\0' X | dd of="$out" bs=1 seek="$offset" conv=notrunc status=none
    fi
    chmod 0644 "$out"
}

# What a refused run must leave as it was: every entry of the stage but the working, temporary and
# download folders and the rpm tool's own, with its type, mode and (a file's) content, and root's
# rpm database's packages.
damage_state() {
    (cd "$STAGE" && find . -mindepth 1 \( -path ./run -o -path ./lock -o -path ./tmp -o -path ./dl -o -path ./home/rpmdb -o \
        -path ./home/rpm-tmp \) -prune -o -printf '%y %m %p\n' | sort -k3) | while read -r type mode path; do
        if [ "$type" = f ]; then
            echo "$type $mode $path $(sha1sum <"$STAGE/$path" | cut -c1-40)"
        else
            echo "$type $mode $path"
        fi
    done
    [ "$USER_KIND" != root ] || sweep_rpm -qa 2>/dev/null | sort
}

# The job list of the mode for the users $1 (blank-separated): "USER BACKEND RUN FILE SPOT OFFSET
# LENGTH" lines, tab-separated; $2: only the job whose "RUN/BACKEND:FILE@SPOT" it is ("" all).
damage_jobs() {
    local user backend run file spot offset length
    for user in $1; do
        for backend in $(damage_backends "$user"); do
            for run in $SWEEP_DAMAGE_RUNS; do
                sweep_damage_run "$run"
                for file in $D_FILES; do
                    damage_spots "$SUITES/$D_MEDIA/packages/$file" | while read -r spot offset length; do
                        [ -z "$2" ] || [ "$2" = "$run/$backend:$file@$spot" ] || continue
                        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$user" "$backend" "$run" "$file" "$spot" "$offset" "$length"
                    done
                done
            done
        done
    done
}

# The back-ends of the user $1's runs.
damage_backends() {
    if [ "$1" = root ]; then echo rpm own; else echo own; fi
}

# The fresh stage of the user $1 with the back-end $2 (below OUT).
damage_fresh() {
    if [ "$1" = root ] && [ "$2" = own ]; then echo "$OUT/fresh-root-own"; else echo "$OUT/fresh-$1"; fi
}

# The suite of the run as it stands when the run went well (oracle.sh's expect_installed, with the
# records of the job's back-end), $1: the clause.
damage_expect() {
    if [ "$USER_KIND" = root ] && [ "$DAMAGE_BACKEND" = own ]; then
        # expect_installed wants root's RPM packages in the rpm tool's form: compare the records here.
        local saved=$USER_KIND
        USER_KIND=ordinary RUN_USER_KIND=root
        expect_installed "$D_SUITE" "$D_VERSION" yes "$D_EDIT" "$1"
        USER_KIND=$saved RUN_USER_KIND=
    else
        expect_installed "$D_SUITE" "$D_VERSION" yes "$D_EDIT" "$1"
    fi
}

# One job (a line of damage_jobs), in its stage: the damaged file bound over the media's, the run
# and its checks, then the mended file, the next run and the uninstall. $2: the results folder, $3
# the fresh stage's list, $4 a scratch folder outside the stage.
damage_job() {
    local user backend run file spot offset length res=$2 fresh=$3 scratch=$4 rc
    IFS=$'\t' read -r user backend run file spot offset length <<<"$1"
    USER_KIND=$user DAMAGE_BACKEND=$backend
    sweep_places "$user"
    sweep_damage_run "$run"
    local package=$SUITES/$D_MEDIA/packages/$file damaged=$scratch/$file
    mkdir -p "$scratch"
    damage_make "$package" "$spot $offset $length" "$damaged"
    cmp -s "$package" "$damaged" && problem "the damage at $spot changed nothing of $file"
    damage_state >"$res/before.state"
    mount --bind "$damaged" "$package" || { problem "exit-code: the damaged file cannot be put in place"; return 0; }
    rc=0
    sweep_run_engine "$user" "$res/fault" "$D_MEDIA" "$D_ARGS" || rc=$?
    umount "$package"
    case $rc in
    0)
        check_closing "closing-word" "$res/fault" 0
        damage_expect "asked-state"
        ;;
    2)
        check_closing "closing-word" "$res/fault" 2
        # The screen's lines are broken at 80 columns: the file's name is looked for in them joined.
        tr -d '\n' <"$res/fault.out" >"$res/fault.screen"
        tr -d '\n' <"$res/fault.err" >>"$res/fault.screen"
        # The engine's check names the file on the screen; where the rpm tool refuses the package
        # itself, its own line in the log names it.
        if ! grep -qF "$file" "$res/fault.screen" &&
            ! { [ "$backend" = rpm ] && { grep -qF "package ${file%.rpm} does not verify" "$res/fault.log" ||
                grep -qF "error: $package:" "$res/fault.log"; }; }; then
            problem "refusal: no line names $file (on the screen, or the rpm tool's in the log)"
        fi
        if [ "$backend" = own ] && [ "${run%%-*}" = install ] &&
            ! grep -qF 'status using ${component_installation_status_message_152}' "$res/fault.log"; then
            problem "refusal: the package's code is not 152 ($(grep -o 'status using [^ ]*' "$res/fault.log" | head -1))"
        fi
        damage_state >"$res/after.state"
        if ! cmp -s "$res/before.state" "$res/after.state"; then
            problem "refusal: the run changed what was there: $(diff "$res/before.state" "$res/after.state" | grep '^[<>]' | head -4 | tr '\n' ' ')"
        fi
        ;;
    124) problem "exit-code: the run did not end in 300 seconds" ;;
    *) problem "exit-code: the run with $file damaged at $spot ended with $rc: $(cat "$res/fault.out" "$res/fault.err" | grep . | head -1)" ;;
    esac
    [ "$D_EDIT" = no ] || check_edit "$D_SUITE" "after the run"

    # The package file mended: the next run of the same media, then the uninstall.
    rc=0
    sweep_run_engine "$user" "$res/next" "$D_MEDIA" "$D_ARGS" || rc=$?
    [ "$rc" = 0 ] || problem "next-run: exit code $rc: $(cat "$res/next.out" "$res/next.err" | grep . | head -1)"
    [ "$rc" != 0 ] || check_closing "next-run" "$res/next" 0
    damage_expect "next-run"
    [ "$D_EDIT" = no ] || check_edit "$D_SUITE" "after the next run"
    local cfg
    cfg=$(awk '{print $2}' <<<"$D_ARGS")
    rc=0
    sweep_run_engine "$user" "$res/final" "$D_FINAL" "--silent $cfg --KEST_MODE uninstall" || rc=$?
    uninstall_went_well "$res/final" "$rc" || problem "uninstall: exit code $rc: $(cat "$res/final.out" "$res/final.err" | grep . | head -1)"
    [ "$D_EDIT" = no ] || check_edit "$D_SUITE" "after the uninstall"
    check_nothing_left "$fresh" "" "uninstall" "$res/leftover"
    if [ ${#PROBLEMS[@]} -eq 0 ]; then
        echo held >"$res/verdict"
    else
        { echo failed; printf '%s\n' "${PROBLEMS[@]}"; } >"$res/verdict"
    fi
}

# Runs one job (a line of damage_jobs) in a copy of its run's state; its verdict goes to
# OUT/verdicts/ in the form of a point's: the mode, its results folder's name as the id,
# "RUN/BACKEND" as the call, "FILE@SPOT" as its number and "RUN-BACKEND" as the fault, so that the
# counts are kept per run and back-end.
damage_run_job() {
    local user backend run file spot
    IFS=$'\t' read -r user backend run file spot _ <<<"$1"
    sweep_damage_run "$run"
    local key=$user-$SWEEP_DAMAGE_MODE-$run-$backend-$file-$spot
    local res=$OUT/results/$user/$SWEEP_DAMAGE_MODE/$run-$backend-$file-$spot copy=$OUT/work/$key
    rm -rf "$res" "$copy" "$copy.scratch"
    mkdir -p "$res"
    cp -a "$OUT/base/damage-$user-$backend-$run" "$copy"
    sweep_in_stage "$user" "$copy" damage_job "$1" "$res" "$OUT/fresh-$user-$backend.list" "$copy.scratch" \
        >"$res/job.log" 2>&1 ||
        { echo failed; echo "exit-code: the job's runs could not be made (see job.log)"; } >>"$res/verdict"
    rm -rf "$copy" "$copy.scratch"
    local verdict
    verdict=$(head -1 "$res/verdict" 2>/dev/null || echo failed)
    {
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$verdict" "$user" "$SWEEP_DAMAGE_MODE" "${res##*/}" "$run/$backend" \
            "$file@$spot" "$run-$backend" "$SUITES/$D_MEDIA/packages/$file"
        tail -n +2 "$res/verdict" 2>/dev/null | sed 's/^/\t/' || true
    } >"$OUT/verdicts/$key"
    if [ "$verdict" = failed ]; then
        echo "FAIL $user $SWEEP_DAMAGE_MODE $run/$backend $file@$spot: $(sed -n 2p "$res/verdict")" >&2
    elif [ "$KEEP" != yes ]; then
        rm -rf "$res"
    fi
}

# The state a run of the mode starts from, for the user $1, the back-end $2 and the run $3, in
# OUT/base/damage-USER-BACKEND-RUN, made from the fresh stage by the set-up of its mode.
damage_prepare() {
    local user=$1 backend=$2 run=$3 base=$OUT/base/damage-$1-$2-$3
    sweep_damage_run "$run"
    rm -rf "$base"
    cp -a "$(damage_fresh "$user" "$backend")" "$base"
    sweep_in_stage "$user" "$base" sweep_mode_setup "$user" "$D_SETUP" "$OUT/setup/damage-$user-$backend-$run" \
        >"$OUT/setup/damage-$user-$backend-$run.log" 2>&1 ||
        { echo "$user $backend $run: the state it starts from cannot be made (see $OUT/setup/damage-$user-$backend-$run.log)" >&2
          return 1; }
}

# The mode for the users $1 with -j $2 jobs at once, only the job $3 ("RUN/BACKEND:FILE@SPOT", or
# ""), or a sample of $4 jobs (0: all) chosen with the seed $5 by their keys, as the points of a
# sample are: fresh stages and states, then the jobs; the verdicts go to OUT/verdicts.
damage_sweep() {
    local users=$1 jobs=$2 only=$3 sample=${4:-0} seed=${5:-1} user backend run
    for user in $users; do
        for backend in $(damage_backends "$user"); do
            if [ "$user" = root ] && [ "$backend" = own ]; then
                SWEEP_BACKEND=nonrpm sweep_new_stage root "$OUT/fresh-root-own"
            elif [ ! -d "$OUT/fresh-$user" ]; then
                sweep_new_stage "$user" "$OUT/fresh-$user"
            fi
            sweep_in_stage "$user" "$(damage_fresh "$user" "$backend")" stage_list >"$OUT/fresh-$user-$backend.list"
            for run in $SWEEP_DAMAGE_RUNS; do
                damage_prepare "$user" "$backend" "$run" || return 1
            done
        done
    done
    damage_jobs "$users" "$only" >"$OUT/damage-jobs.tsv"
    if [ "$sample" -gt 0 ]; then
        gawk -F'\t' -v seed="$seed" '
            BEGIN { for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i }
            function key_hash(text,    h, i) {
                h = 7
                for (i = 1; i <= length(text); i++)
                    h = (h * 131 + code[substr(text, i, 1)]) % 2147483629
                return h
            }
            { printf "%010d\t%s\n", key_hash(seed "|" $1 "|" $2 "|" $3 "|" $4 "|" $5), $0 }' "$OUT/damage-jobs.tsv" |
            sort | head -n "$sample" | cut -f2- >"$OUT/damage-jobs.sample"
        mv "$OUT/damage-jobs.sample" "$OUT/damage-jobs.tsv"
    fi
    echo "$SWEEP_DAMAGE_MODE: $(wc -l <"$OUT/damage-jobs.tsv") damaged package files to run, $jobs at once"
    xargs -r -d '\n' -P "$jobs" -n 1 bash "$SWEEP_REPO/tools/fault-sweep.sh" --damage-job <"$OUT/damage-jobs.tsv" || true
}

# The fault sweep's oracle (tools/fault-sweep.sh): what a run's end, the state it leaves and the
# runs after it must show, checked in a stage (tools/sweep/lib.sh). Sourced, never run.
#
# Each check adds what it finds wrong to PROBLEMS, one line each, prefixed by its clause:
#   exit-code     an exit code a run never ends with (a crash, a time-out, a cancel)
#   closing-word  the screen's closing word does not match the exit code: a success line with an
#                 exit code other than 0, an exit code 0 without one or with an error line, an
#                 exit code 2 or 3 without a line saying what failed
#   asked-state   an exit code 0 and the suite not as asked (files, contents, package database,
#                 settings, marker and use records, no step left half done)
#   edit-lost     the user's edit of the %config file is neither at its name nor kept as
#                 .rpmsave or .rpmnew
#   next-run      the next run of the same media does not reach the asked state with exit code 0
#   uninstall     the uninstall after it does not end with exit code 0, or leaves something of
#                 the suites (files, database lines, records, folders the installs made)

PROBLEMS=()

problem() {
    PROBLEMS+=("$1")
}

# The lines a suite's package prints when a run went well (the walk-through's closing lines);
# "partly removed" is the exit code 3's.
SUCCESS_LINE='^(Acme Tools|Orca Suite|Pike Suite) ([0-9.]+ installed into |[0-9.]+ repaired in |[0-9.]+ in .* (changed|has the components asked for: nothing to change)$|removed from |packages downloaded: )'
NOT_INSTALLED_LINE='is not installed, so there is nothing to remove'
# Lines that a run which went well may print beside its closing line.
BENIGN_LINE='stays installed: .* uses it too\.$|is installed already, for .*: this suite uses it too\.$|^install: the log .* is incomplete'

# The closing word of the run whose output is $2.out and $2.err, which ended with $3; $1 names
# the run in the problem lines.
check_closing() {
    local clause=$1 out=$2 rc=$3 screen success
    screen=$(cat "$out.out" "$out.err")
    success=$(grep -E "$SUCCESS_LINE" <<<"$screen" || true)
    case $rc in
    0)
        [ -n "$success" ] || problem "$clause: exit code 0 without a closing line"
        if grep -vE "$SUCCESS_LINE" <<<"$screen" | grep -vE "$BENIGN_LINE" | grep -qiE 'error|cannot|could not|failed|not removed|not installed'; then
            problem "$clause: exit code 0 with an error line: $(grep -vE "$SUCCESS_LINE|$BENIGN_LINE" <<<"$screen" | grep -iE 'error|cannot|could not|failed|not removed|not installed' | head -1)"
        fi
        ;;
    2 | 3)
        [ -z "$success" ] || problem "$clause: exit code $rc with the closing line \"$success\""
        grep -q '[^[:space:]]' <<<"$screen" || problem "$clause: exit code $rc and nothing on the screen"
        ;;
    124) problem "exit-code: $clause: the run did not end in 300 seconds" ;;
    *) problem "exit-code: $clause: exit code $rc" ;;
    esac
}

# Whether a run whose output is $1.* ended (exit code $2) as an uninstall that went well: 0, or 2
# with the package's line that the suite is not installed.
uninstall_went_well() {
    [ "$2" = 0 ] || { [ "$2" = 2 ] && grep -q "$NOT_INSTALLED_LINE" "$1.out" "$1.err"; }
}

# A run asking for the other back-end than its suite's (output $1.*, exit code $2, fault $3): refused
# with exit code 2 and the line naming the suite's back-end; a faulted or killed one ends with any
# code but 0.
check_refused() {
    local out=$1 rc=$2 fault=$3
    if [ "$fault" = none ]; then
        [ "$rc" = 2 ] || problem "exit-code: the run asking for the other back-end ended with $rc"
        grep -q 'the suite is installed with .*INSTALL_MODE .* is refused' "$out.out" "$out.err" ||
            problem "closing-word: the refusal names not the suite's back-end: $(cat "$out.out" "$out.err" | grep . | head -1)"
    else
        [ "$rc" != 0 ] || problem "exit-code: the run asking for the other back-end ended with 0"
        [ "$rc" = 137 ] || check_closing "closing-word" "$out" "$rc"
    fi
}

# The lines of the package database file $1 that record the package $2 (the engine's records,
# "<:NAME:FILE:FOLDER:LIST:>").
records_of() {
    grep -F "<:$2:" "$1" 2>/dev/null || true
}

# The installed versions of the RPM package $1 in the rpm tool's database (root) or the engine's
# records (an ordinary user): one line each, "FILE FOLDER" for the engine's, NAME-VERSION-RELEASE.ARCH
# for the rpm tool's.
# The back-end root's suite $1 (its GUID) recorded at its install (rpm, or nonrpm for the engine's
# own unpacking: the rpm tool answered that it keeps no database for the run); RUN_BACKEND when
# nothing is recorded.
recorded_backend() {
    if grep -qx 'INSTALL_MODE=NONRPM' "$DATA/settings/$1" 2>/dev/null; then echo nonrpm
    elif grep -qx 'INSTALL_MODE=RPM' "$DATA/settings/$1" 2>/dev/null; then echo rpm
    else echo "${RUN_BACKEND:-rpm}"; fi
}

rpm_installed() {
    if [ "$USER_KIND" = root ] && [ "${RUN_BACKEND:-rpm}" = rpm ]; then
        sweep_rpm -q "$1" 2>/dev/null | grep -v 'is not installed' || true
    else
        records_of "$DB/morva_zqn_products.db" "$1" | awk -F: '{print $3 " " $4}'
    fi
}

# The suite $1 installed at version $2, with its data component ($3 yes) or without; $4 yes: the
# user's edit in force in its %config file, else the package's text there. $5: the clause.
expect_installed() {
    local suite=$1 version=$2 data=$3 edit=$4 clause=$5 src file want got
    sweep_suite "$suite"
    if [ "$suite" = acme ]; then src=$SUITES/src/acme-$version/packages; else src=$SUITES/src/$suite/packages; fi
    # A first install takes the back-end the rpm tool's probe decides; every later run keeps it.
    local RUN_BACKEND
    RUN_BACKEND=$(recorded_backend "$S_GUID")
    cmp -s "$S_FOLDER/$S_BIN" "$src/$S_CORE/$S_BIN" || problem "$clause: $S_FOLDER/$S_BIN is not the package's"
    if [ "$edit" = yes ]; then
        grep -qxF "$SWEEP_EDIT" "$S_FOLDER/$S_CONF" 2>/dev/null || problem "$clause: $S_FOLDER/$S_CONF does not hold the user's edit"
    else
        cmp -s "$S_FOLDER/$S_CONF" "$src/$S_CORE/$S_CONF" || problem "$clause: $S_FOLDER/$S_CONF is not the package's"
    fi
    [ -s "$S_FOLDER/bin/.$suite-home" ] || problem "$clause: no $S_FOLDER/bin/.$suite-home (the core's %post)"
    if [ "$USER_KIND" = root ] && [ "${RUN_BACKEND:-rpm}" = rpm ]; then
        want="$S_CORE-$version-1.noarch"
    else
        want="$S_CORE-$version-1.noarch.rpm $S_FOLDER"
        # The engine's own unpacking of root's suite: nothing of it in the rpm database.
        [ "$USER_KIND" != root ] || [ -z "$(sweep_rpm -q "$S_CORE" 2>/dev/null | grep -v 'is not installed')" ] ||
            problem "$clause: the rpm database holds $S_CORE too: $(sweep_rpm -q "$S_CORE" 2>/dev/null | tr '\n' ' ')"
    fi
    got=$(rpm_installed "$S_CORE")
    [ "$got" = "$want" ] || problem "$clause: the package database holds \"${got//$'\n'/; }\" for $S_CORE, not \"$want\""
    local data_version=$version
    [ "$suite" = acme ] || data_version=1.0
    got=$(records_of "$DB/morva_zqn_products.tgz.db" "$S_DATA" | awk -F: '{print $3 " " $4}')
    if [ "$data" = yes ]; then
        for file in $S_DATA_FILES; do
            cmp -s "$S_DATA_FOLDER/$file" "$src/$S_DATA/$file" || problem "$clause: $S_DATA_FOLDER/$file is not the package's"
        done
        grep -q '^prefix=' "$S_DATA_FOLDER/$S_POSTIN" 2>/dev/null || problem "$clause: no $S_DATA_FOLDER/$S_POSTIN (the POSTIN's)"
        want="$S_DATA-$data_version.tgz $S_DATA_FOLDER"
        [ "$got" = "$want" ] || problem "$clause: the package database holds \"${got//$'\n'/; }\" for $S_DATA, not \"$want\""
    else
        for file in $S_DATA_FILES $S_POSTIN; do
            [ ! -e "$S_DATA_FOLDER/$file" ] || problem "$clause: $S_DATA_FOLDER/$file is there, its component was not asked for"
        done
        [ -z "$got" ] || problem "$clause: the package database holds $S_DATA (\"${got//$'\n'/; }\"), its component was not asked for"
    fi
    for file in "$DATA/settings/$S_GUID" "$DATA/markers/$S_GUID" "$DATA/settings/$S_GUID.uses"; do
        [ -f "$file" ] || problem "$clause: no $file"
    done
    grep -q "	$S_CORE	" "$DATA/settings/$S_GUID.uses" 2>/dev/null || problem "$clause: the use record does not name $S_CORE"
    if [ "$data" = yes ]; then
        grep -q "	$S_DATA	" "$DATA/settings/$S_GUID.uses" 2>/dev/null || problem "$clause: the use record does not name $S_DATA"
    fi
    check_no_step_left "$clause"
}

# No step left half done: no package's marker, no reinstall record.
check_no_step_left() {
    local file
    for file in "$DB"/.*.pending "$DATA"/settings/*.reinstall; do
        [ ! -e "$file" ] || problem "$1: $file is left"
    done
}

# Nothing of the suite $1 installed: no files but its kept %config file, no package records, no
# settings, marker, use or component-upgrade record. $2 yes: its shared component stays (another
# suite uses it). $3: the clause.
expect_absent() {
    local suite=$1 keep_data=$2 clause=$3 got left
    sweep_suite "$suite"
    got=$(rpm_installed "$S_CORE")
    [ -z "$got" ] || problem "$clause: the package database still holds $S_CORE (\"${got//$'\n'/; }\")"
    if [ "$keep_data" != yes ]; then
        got=$(records_of "$DB/morva_zqn_products.tgz.db" "$S_DATA")
        [ -z "$got" ] || problem "$clause: the package database still holds $S_DATA"
    fi
    if [ -d "$S_FOLDER" ]; then
        left=$(cd "$S_FOLDER" && find . ! -type d ! -path "./$S_CONF.rpmsave" ! -path "./$S_CONF.rpmnew" | sort | head -5)
        [ -z "$left" ] || problem "$clause: left in $S_FOLDER: ${left//$'\n'/ }"
    fi
    for got in "$DATA/settings/$S_GUID" "$DATA/markers/$S_GUID" "$DATA/settings/$S_GUID.uses" \
        "$DATA/settings/$S_GUID.folders" "$S_RECORD"; do
        [ ! -e "$got" ] || problem "$clause: $got is left"
    done
    check_no_step_left "$clause"
}

# The user's edit of the suite $1's %config file at its name or kept beside it ($2: the clause).
check_edit() {
    sweep_suite "$1"
    local file
    for file in "$S_FOLDER/$S_CONF" "$S_FOLDER/$S_CONF.rpmsave" "$S_FOLDER/$S_CONF.rpmnew"; do
        grep -qxF "$SWEEP_EDIT" "$file" 2>/dev/null && return 0
    done
    problem "edit-lost: $2: the user's edit of $S_FOLDER/$S_CONF is gone ($(cd "$S_FOLDER/etc" 2>/dev/null && ls -A | tr '\n' ' '))"
}

# The download-only copy whole: STAGE/dl/acme-1.0.tgz holds the media's files (its media
# configuration rewritten), and the copy's folder is gone. $1: a folder to unpack into; $2: the
# clause.
expect_download() {
    local x=$1 clause=$2 archive=$STAGE/dl/acme-1.0.tgz file
    [ ! -e "$STAGE/dl/acme-1.0" ] || problem "$clause: the copy's folder $STAGE/dl/acme-1.0 is left"
    rm -rf "$x" && mkdir -p "$x"
    if ! tar -C "$x" -xzf "$archive" 2>/dev/null; then
        problem "$clause: $archive is missing or damaged"
        return
    fi
    for file in setup/install.cab setup/check.awk setup/engine/install packages/acme-core-1.0-1.noarch.rpm packages/acme-data-1.0.tgz; do
        cmp -s "$x/acme-1.0/$file" "$SUITES/acme-1.0/$file" || problem "$clause: $file of the copy is not the media's"
    done
    grep -q '<MediaConfig>' "$x/acme-1.0/setup/mediaconfig.xml" 2>/dev/null || problem "$clause: the copy has no media configuration"
    rm -rf "$x"
}

# The asked state of the mode $1 (after a run that said it went well): $2 the clause, $3 a
# scratch folder.
expect_asked() {
    local mode=$1 clause=$2 scratch=$3
    case $mode in
    install) expect_installed acme 1.0 yes no "$clause" ;;
    modify-drop) expect_installed acme 1.0 no yes "$clause" ;;
    modify-add | repair) expect_installed acme 1.0 yes yes "$clause" ;;
    upgrade | backend-keep) expect_installed acme 1.1 yes yes "$clause" ;;
    backend-other) expect_installed acme 1.0 yes yes "$clause" ;;
    uninstall) expect_absent acme no "$clause" ;;
    shared-uninstall)
        expect_absent orca yes "$clause"
        expect_installed pike 1.0 yes no "$clause"
        local clients
        clients=$(grep '^common_data' "$DB/shared.db" 2>/dev/null || true)
        [ "$clients" = "common_data.1.0.:Pike Suite" ] || problem "$clause: shared.db holds \"$clients\", not Pike's client alone"
        ;;
    download-only) expect_download "$scratch" "$clause" ;;
    esac
}

# What the stage holds below its top (relative paths), but the working folder, the temporary
# folder and the rpm tool's own files (home/.rpmdb: the database folder the tool makes where it
# cannot read the macros that name the private one, a fault of the programs' sweep).
stage_list() {
    (cd "$STAGE" && find . -mindepth 1 \( -path ./run -o -path ./tmp -o -path ./home/rpmdb -o -path ./home/rpm-tmp \
        -o -path ./home/.rpmdb \) -prune -o -print) |
        sed 's|^\./||' | sort
}

# Nothing left of any suite: the stage holds what the fresh stage held ($1, its list), the
# %config files kept with the user's edit and their folders, the download-only copy, and what
# the run without a fault left too ($2, a list; may be missing). $3: the clause; what is left
# goes to the file $4 too. $5 "KILL": a run was killed, which may leave the empty folders on the
# way to the installer data folder unnamed (a first install killed between making them and
# writing its folder record, an uninstall killed between removing that record and them: README,
# "What the engine does not do").
check_nothing_left() {
    local fresh=$1 known=$2 clause=$3 extra
    extra=$(stage_list | comm -23 - "$fresh" |
        grep -vE '(^|/)etc/[a-z]+\.conf\.(rpmsave|rpmnew)$|^dl/acme-1\.0\.tgz$' || true)
    # The folders that hold a kept file stay with it.
    extra=$(while read -r path; do
        [ -n "$path" ] || continue
        [ -d "$STAGE/$path" ] && [ -n "$(find "$STAGE/$path" -name '*.conf.rpm*' -print -quit)" ] && continue
        echo "$path"
    done <<<"$extra")
    if [ -f "$known" ]; then extra=$(comm -23 <(sort <<<"$extra") "$known"); fi
    if [ "${5:-}" = KILL ]; then
        extra=$(while read -r path; do
            case /$path/ in
            /home/morva/ | /home/morva/.kest/ | /home/morva/.kest/$SWEEP_HOST/ | /opt/morva/ | /opt/morva/.kest/)
                [ -z "$(find "$STAGE/$path" ! -type d -print -quit)" ] && continue ;;
            esac
            echo "$path"
        done <<<"$extra")
    fi
    extra=$(grep . <<<"$extra" || true)
    [ -z "$extra" ] || echo "$extra" >"$4"
    [ -z "$extra" ] || problem "$clause: left: $(head -6 <<<"$extra" | tr '\n' ' ')"
    if [ "$USER_KIND" = root ]; then
        local pkgs
        pkgs=$(sweep_rpm -qa 2>/dev/null | grep -v '^rpm-0-0' || true)
        [ -z "$pkgs" ] || problem "$clause: the rpm database still holds ${pkgs//$'\n'/ }"
    fi
}

# The calls a point may be: those that write, make, remove, rename, lock or flush an entry, and
# the opens.
CALLS=openat,open,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,write,pwrite64,writev,pwritev
CALLS+=,ftruncate,truncate,fsync,fdatasync,syncfs,flock,fchmod,fchmodat,chmod,fchown,fchownat,lchown,chown
CALLS+=,symlink,symlinkat,link,linkat,fallocate

# The path $1 without the random parts of names a run makes: the six letters or digits that end a
# temporary name (mkstemp, mkdtemp), the 16 hex digits of an unpacked entry's staged name.
unrandom() {
    sed -E 's/([._])[A-Za-z0-9]{6}(\/|$)/\1XXXXXX\2/g; s/;[0-9a-f]{16}(\/|$)/;STAGED\1/g; s/\/#[0-9]+$/\/#INODE/' <<<"$1"
}

# One point's runs and checks, in its stage (sweep_in_stage): the user $1, the mode $2, the call
# $3, its number $4, the fault $5 ("none": the listing run, traced whole), the call's path in the
# listing $6, the results folder $7, the fresh stage's list $8, the leftovers of the run without a
# fault $9.
sweep_job() {
    local user=$1 mode=$2 call=$3 n=$4 fault=$5 path=$6 res=$7 fresh=$8 known=$9 rc wrap hit program=
    USER_KIND=$user
    sweep_places "$user"
    sweep_mode_run "$mode"
    # A point of a program the engine starts (tools/sweep/wrap-programs.sh): its wrapper injects it.
    if sweep_program_point "$call"; then
        program=${call%%/*}
        call=${call#*/}
    fi
    if [ "$user" = root ] && [ -n "$SWEEP_PROGRAMS" ] && { [ "$fault" = none ] || [ -n "$program" ]; }; then
        sweep_wrap_programs "$res/wrap"
        if [ -n "$program" ]; then
            sweep_wrap_arm "$res/wrap" "${program%.*}" "${program##*.}" "$call" "$n" "$fault"
        else
            sweep_wrap_arm "$res/wrap" list
        fi
    fi
    case $fault in
    none) wrap=(strace -f -qq -y -yy -o "$res/fault.trace" -e "trace=$CALLS,%process") ;;
    KILL) wrap=(strace -qq -y -yy -o "$res/fault.trace" -e "trace=$call" -e "inject=$call:signal=SIGKILL:when=$n") ;;
    *) wrap=(strace -qq -y -yy -o "$res/fault.trace" -e "trace=$call" -e "inject=$call:error=$fault:when=$n") ;;
    esac
    [ -z "$program" ] || wrap=()
    # The wrappers trace the programs themselves, which a tracer of the engine's children would
    # keep them from: the engine's listing then follows its own process alone, as the injection does.
    [ "$fault" != none ] || [ ! -d "$res/wrap" ] || wrap=(strace -qq -y -yy -o "$res/fault.trace" -e "trace=$CALLS,%process")
    rc=0
    sweep_run_engine "$user" "$res/fault" "$RUN_MEDIA" "$RUN_ARGS" "${wrap[@]}" || rc=$?
    [ ! -d "$res/wrap" ] || sweep_wrap_arm "$res/wrap" off
    # A trace of one process names none: its lines get the number a listing reads (points.awk).
    [ "$fault" != none ] || [ ! -d "$res/wrap" ] || sed -i 's/^/1 /' "$res/fault.trace"
    if [ "$fault" != none ]; then
        if [ -n "$program" ]; then
            hit=$(sweep_program_hit "$res/wrap" "$call" "$fault")
        elif [ "$fault" = KILL ]; then
            hit=$(grep -B1 '^+++ killed by SIGKILL' "$res/fault.trace" | grep "^$call(" | tail -1 || true)
        else
            hit=$(grep -m1 '(INJECTED)' "$res/fault.trace" || true)
        fi
        if [ -z "$hit" ]; then
            echo missed >"$res/verdict"
            return 0
        fi
        echo "$hit" >"$res/hit"
        # The point's call at another path than the listing's (its random names aside): the run
        # took another way.
        local at
        at=$(echo "1 $hit" | gawk -v all=1 -v workdir="$STAGE/run" -v calls="$call" -f "$SWEEP_REPO/tools/sweep/trace.awk" \
            -f "$SWEEP_REPO/tools/sweep/points.awk" | cut -f3)
        [ "$(unrandom "$at")" = "$(unrandom "$path")" ] || echo "the fault hit $call at $at, the listing's at $path" >"$res/drift"
    fi
    if [ "$RUN_REFUSED" = yes ]; then
        # A run that asks for the other back-end changes nothing, whatever it meets.
        check_refused "$res/fault" "$rc" "$fault"
        expect_asked "$mode" "asked-state" "$res/x"
    elif [ "$fault" = KILL ] && [ -z "$program" ]; then
        [ "$rc" = 137 ] || problem "exit-code: the run killed at the point ended with $rc"
    elif [ "$fault" = none ] && [ "$rc" != 0 ]; then
        problem "exit-code: the run without a fault ended with $rc: $(cat "$res/fault.out" "$res/fault.err" | grep . | head -1)"
    else
        check_closing "closing-word" "$res/fault" "$rc"
        [ "$rc" != 0 ] || expect_asked "$mode" "asked-state" "$res/x"
    fi
    [ "$RUN_EDIT" = no ] || check_edit "$RUN_SUITE" "after the run"

    # The next run of the same media.
    rc=0
    sweep_run_engine "$user" "$res/next" "$RUN_MEDIA" "$RUN_ARGS" || rc=$?
    case $mode in
    uninstall | shared-uninstall)
        uninstall_went_well "$res/next" "$rc" || problem "next-run: exit code $rc: $(head -c 300 "$res/next.out" "$res/next.err" | grep . | head -1)"
        [ "$rc" != 0 ] || check_closing "next-run" "$res/next" 0
        ;;
    backend-other) check_refused "$res/next" "$rc" none ;;
    *)
        [ "$rc" = 0 ] || problem "next-run: exit code $rc: $(cat "$res/next.out" "$res/next.err" | grep . | head -1)"
        [ "$rc" != 0 ] || check_closing "next-run" "$res/next" 0
        ;;
    esac
    expect_asked "$mode" "next-run" "$res/x"
    [ "$RUN_EDIT" = no ] || check_edit "$RUN_SUITE" "after the next run"

    # The uninstall: everything of the suites goes.
    local final=
    case $mode in
    upgrade | backend-keep) final="acme-1.1" ;;
    install | modify-* | repair | backend-other) final="acme-1.0" ;;
    shared-uninstall) final="pike" ;;
    esac
    if [ -n "$final" ]; then
        local cfg=$STAGE/run/acme.cfg
        [ "$final" != pike ] || cfg=$STAGE/run/pike.cfg
        rc=0
        sweep_run_engine "$user" "$res/final" "$final" "--silent $cfg --KEST_MODE uninstall" || rc=$?
        uninstall_went_well "$res/final" "$rc" || problem "uninstall: exit code $rc: $(cat "$res/final.out" "$res/final.err" | grep . | head -1)"
        [ "$RUN_EDIT" = no ] || check_edit "$RUN_SUITE" "after the uninstall"
    fi
    check_nothing_left "$fresh" "$known" "uninstall" "$res/leftover" "$fault"
    if [ ${#PROBLEMS[@]} -eq 0 ]; then
        echo held >"$res/verdict"
    else
        { echo failed; printf '%s\n' "${PROBLEMS[@]}"; } >"$res/verdict"
    fi
}


# The fault sweep's oracle (tools/fault-sweep.sh): what a run's end, the state it leaves and the
# runs after it must show, checked in a stage (tools/sweep/lib.sh), as docs/installing.md and README
# ("Running the engine") give them. Sourced, never run.
#
# Each check adds what it finds wrong to PROBLEMS, one line each, prefixed by its clause:
#   exit-code     an exit code a run never ends with (a crash, a time-out, a cancel nobody asked
#                 for, a kill that did not end the run, a signal's end with another code)
#   log-exit      the log's last "Exit code is N" line is missing or names another code than the
#                 run's (only a killed run, or one that said its log is incomplete, may lack it)
#   closing-word  the screen's closing word does not match the exit code: a success line with an
#                 exit code other than 0, an exit code 0 without one or with an error line, an
#                 exit code 2 or 3 without the run's own closing line naming what failed (an exit
#                 code 2 before the run's steps: without its one line, the log's "main: exit code 2"
#                 text), 4 without the line of the cancel
#   warning-code  an exit code 3 whose warning names a failure that is no warning by the docs (a
#                 component not installed after the walk-through's "abort", an engine's file that
#                 cannot be written: exit code 2) or a removal's warning in a run that removes nothing
#   result-stands a signal that came once the closing line was on the screen changed the exit code
#   after-fault   right after the faulted run: the success line was shown and the suite is not as
#                 asked; or no success line, and a package of the suites is neither whole and
#                 recorded, nor gone, nor marked (".FILE.pending") for the next run to finish; an
#                 install, modify-add, repair or upgrade that failed neither left the suite as it
#                 was (taken back whole) nor its marker or reinstall record; an end by SIGTERM or
#                 SIGHUP left settings or marker files new or changed that the run had not begun to
#                 write when the signal came (the log: the install loop's end writes them together,
#                 its line before the signal's), or such files not whole, apart (settings without
#                 marker) or not as installed; an uninstall's end that left a package of the suite
#                 recorded without the suite's marker
#   asked-state   an exit code 0 and the suite not as asked (files, contents, package database,
#                 no step left half done)
#   records       the records not as the docs give them: the use record does not name exactly the
#                 installed packages of its suite (after a failed run: not every one of them), the
#                 settings file's lines, an empty marker, the folder record's folders, the
#                 component-upgrade record, shared.db's clients (in every mode), their modes
#   edit-lost     the user's edit of the %config file is neither at its name nor kept as
#                 .rpmsave or .rpmnew
#   leftover      a run that ended (not killed) left an entry in the temporary folder (TMPDIR), the
#                 working folder or root's /run that was not there before it, or a download-only
#                 run's temporary archive
#   next-run      the next run of the same media (without --ignore_marker_file, so it meets the
#                 run lock a killed run left) does not reach the asked state with exit code 0
#   uninstall     the uninstall after it does not end with exit code 0, or leaves something of
#                 the suites (files, database lines, records, folders the installs made)
#   durability    (the run without a fault, from its trace: tools/sweep/durability.awk) a file of
#                 the records or the install folders renamed or linked into place before its data
#                 was flushed, a name made, renamed or removed there whose folder was not flushed
#                 before a record was renamed into place or the run ended
#   after-closing (the same trace) the engine wrote, renamed or made a record or an install
#                 folder's entry once the closing line was on the screen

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
# The run's own closing line on standard error (main/run.cpp): "install: WHY, exit code N".
CLOSING_LINE='^install: (the installation ended with an error|the installation ended with a warning|the installation was cancelled)(: .*| \(see [^()]*\))?, exit code [234]$'
# What a warning (exit code 3) may name, one part each (docs/installing.md, "One closing word",
# "Repair and upgrade"): a removal that failed, a step left for the next run to finish, the
# reinstall record that stays for it, and the rpm tool's earlier package it could not erase or
# another version beside the suite's (docs/backends.md).
WARNING_REMOVAL='^.+ is (not removed: .+|removed, but .+)$'
# An RPM package's %post that failed after a complete install: installed, named, and installed
# again by the next run (docs/backends.md).
WARNING_POSTIN='^.+ is installed, but its POSTIN failed \((exit code [0-9]+|signal [0-9]+|its exit status is unknown)\)$'
WARNING_LEFT='^(the removal of .+ is not finished: the next run finishes it|the file .+/settings/[^/]+\.reinstall cannot be (removed|written): the next run finishes it.*|an earlier version could not be erased: .+|another version of it is installed too: .+)$'

# The signal of a fault (KILL, TERM, HUP, INT) and the exit code a run it ends shows: the shell's
# 128 + N, an interrupt's cancel code 4.
fault_signal() {
    case $1 in KILL) echo SIGKILL ;; TERM) echo SIGTERM ;; HUP) echo SIGHUP ;; INT) echo SIGINT ;; esac
}
signal_exit_code() {
    case $1 in KILL) echo 137 ;; TERM) echo 143 ;; HUP) echo 129 ;; INT) echo 4 ;; esac
}

# The success line of the run whose output is $1.out and $1.err, if it showed one.
success_line() {
    cat "$1.out" "$1.err" 2>/dev/null | grep -E "$SUCCESS_LINE" | head -1 || true
}

# The run's own closing line ("install: ..., exit code N"), if it showed one.
closing_line() {
    # The closing word may quote a message of several lines: it runs from its last "install: " line
    # to the end of standard error, read as one line.
    awk '/^install: / { text = $0; next } text != "" { text = text " " $0 } END { print text }' "$1.err" 2>/dev/null |
        grep -E "$CLOSING_LINE" | tail -1 || true
}

# The modes whose run removes components: a warning of a failed removal is theirs.
mode_removes() {
    case $1 in modify-drop | uninstall | shared-uninstall | shared-last) return 0 ;; esac
    return 1
}

# Whether the run whose output is $1.* ended early with exit code 2: its standard error's last line
# is "install: WHY" and its log says "main: exit code 2: WHY".
early_end() {
    local out=$1 last
    last=$(grep . "$out.err" 2>/dev/null | tail -1)
    [[ $last == "install: "?* ]] || return 1
    grep -qxF -- "main: exit code 2: ${last#install: }" <(sed -E 's/^[0-9:]+ : |^[0-9]+ - [A-Z]+ : //' "$out.log" 2>/dev/null)
}

# The modes whose run installs components: a warning of a failed %post is theirs.
mode_installs() {
    case $1 in uninstall | shared-uninstall | shared-last | modify-drop) return 1 ;; esac
    return 0
}

# The closing word of the run whose output is $2.*, which ended with $3, in the mode $4; $1 names
# the run in the problem lines.
check_closing() {
    local clause=$1 out=$2 rc=$3 mode=$4 screen success closing why part
    screen=$(cat "$out.out" "$out.err")
    success=$(success_line "$out")
    closing=$(closing_line "$out")
    case $rc in
    0)
        [ -n "$success" ] || problem "$clause: exit code 0 without a closing line"
        if grep -vE "$SUCCESS_LINE" <<<"$screen" | grep -vE "$BENIGN_LINE" | grep -qiE 'error|cannot|could not|failed|not removed|not installed'; then
            problem "$clause: exit code 0 with an error line: $(grep -vE "$SUCCESS_LINE|$BENIGN_LINE" <<<"$screen" | grep -iE 'error|cannot|could not|failed|not removed|not installed' | head -1)"
        fi
        [ -z "$closing" ] || problem "$clause: exit code 0 with the line \"$closing\""
        return
        ;;
    esac
    [ -z "$success" ] || problem "$clause: exit code $rc with the closing line \"$success\""
    case $rc in
    4)
        # An interrupt with no answer to read ends the run at once with its own line.
        grep -qE '^install: .*cancelled' "$out.err" || problem "$clause: exit code 4 without a line saying the run is cancelled"
        return
        ;;
    2 | 3)
        # A run that ends before its components are looked at (a folder refused, an answer file that
        # cannot be read: docs/packages.md, "Mistakes of a package") says so in one line of its own,
        # the same text as the log's "main: exit code 2: ..." line.
        if [ "$rc" = 2 ] && [ -z "$closing" ] && early_end "$out"; then
            return
        fi
        if [ -z "$closing" ] || [ "${closing##*, exit code }" != "$rc" ]; then
            problem "$clause: exit code $rc without the run's closing line (\"install: ..., exit code $rc\"): $(grep . <<<"$screen" | tail -1)"
            return
        fi
        why=$(sed -E 's/^install: the installation (ended with an error|ended with a warning|was cancelled)//; s/, exit code [0-9]+$//
            s/ \(see [^()]*\)$//; s/^: //' <<<"$closing")
        [ -n "$why" ] || problem "$clause: exit code $rc and the closing line names nothing: \"$closing\""
        [ "$rc" = 3 ] || return
        # Each part of a warning is one the docs give the warning code.
        while IFS= read -r part; do
            [ -n "$part" ] || continue
            if grep -qE "$WARNING_LEFT" <<<"$part"; then continue; fi
            if grep -qE "$WARNING_POSTIN" <<<"$part"; then
                mode_installs "$mode" || problem "warning-code: $clause: an install's warning in a $mode run: \"$part\""
                continue
            fi
            if grep -qE "$WARNING_REMOVAL" <<<"$part"; then
                mode_removes "$mode" || problem "warning-code: $clause: a removal's warning in a $mode run: \"$part\""
                continue
            fi
            problem "warning-code: $clause: exit code 3 for \"$part\" (the docs give it exit code 2)"
        done < <(sed 's/; /\n/g' <<<"$why")
        ;;
    esac
}

# The log's exit-code line against the exit code $3 of the run whose output is $2.* ($1: its name).
check_log_exit() {
    local clause=$1 out=$2 rc=$3 last
    last=$(grep -oE 'Exit code is -?[0-9]+' "$out.log" 2>/dev/null | tail -1 | awk '{print $4}')
    if [ -z "$last" ]; then
        grep -qE '^install: (the log .* is incomplete|no log is kept)' "$out.err" 2>/dev/null ||
            problem "log-exit: $clause: the log has no \"Exit code is\" line (exit code $rc)"
    elif [ "$last" != "$rc" ]; then
        problem "log-exit: $clause: the log says \"Exit code is $last\", the run ended with $rc"
    fi
}

# The end of the run whose output is $2.*, which ended with $3 after the fault $4 ("none" for a run
# without one) in the mode $5: the exit code, the closing word, the log's line. $1: the run's name.
check_end() {
    local clause=$1 out=$2 rc=$3 fault=$4 mode=$5 sig success closing
    case $fault in
    KILL)
        [ "$rc" = 137 ] || problem "exit-code: $clause: the run killed at the point ended with $rc"
        return
        ;;
    TERM | HUP | INT)
        sig=$(signal_exit_code "$fault")
        success=$(success_line "$out")
        closing=$(closing_line "$out")
        if [ -n "$success" ] && [ "$rc" != 0 ]; then
            problem "result-stands: $clause: $(fault_signal "$fault") once \"$success\" was shown, and exit code $rc"
        elif [ -z "$success" ] && [ -n "$closing" ] && [ "${closing##*, exit code }" != "$rc" ]; then
            problem "result-stands: $clause: $(fault_signal "$fault") once \"$closing\" was shown, and exit code $rc"
        elif [ "$rc" != "$sig" ] && [ "$rc" != 0 ] && [ -z "$closing" ]; then
            problem "exit-code: $clause: $(fault_signal "$fault") ended the run with $rc, not $sig"
        fi
        ;;
    esac
    case $rc in
    0 | 2 | 3) check_closing "closing-word: $clause" "$out" "$rc" "$mode" ;;
    4)
        [ "$fault" = INT ] || problem "exit-code: $clause: exit code 4 (cancelled) without an interrupt"
        check_closing "closing-word: $clause" "$out" "$rc" "$mode"
        ;;
    143 | 129)
        [ "$rc" = "$(signal_exit_code "$fault")" ] || problem "exit-code: $clause: exit code $rc without that signal"
        success=$(success_line "$out")
        [ -z "$success" ] || problem "closing-word: $clause: exit code $rc with the closing line \"$success\""
        ;;
    124) problem "exit-code: $clause: the run did not end in 300 seconds" ;;
    *) problem "exit-code: $clause: exit code $rc" ;;
    esac
    check_log_exit "$clause" "$out" "$rc"
}

# Whether a run whose output is $1.* ended (exit code $2) as an uninstall that went well: 0, or 2
# with the package's line that the suite is not installed.
uninstall_went_well() {
    [ "$2" = 0 ] || { [ "$2" = 2 ] && grep -q "$NOT_INSTALLED_LINE" "$1.out" "$1.err"; }
}

# A run asking for the other back-end than its suite's (output $1.*, exit code $2, the fault the
# engine met $3, the mode $4): refused with exit code 2 and the line naming the suite's back-end; a
# faulted one ends with any code but 0, its end as the oracle's.
check_refused() {
    local out=$1 rc=$2 fault=$3 mode=$4
    if [ "$fault" = none ]; then
        [ "$rc" = 2 ] || problem "exit-code: the run asking for the other back-end ended with $rc"
        grep -q 'the suite is installed with .*INSTALL_MODE .* is refused' "$out.out" "$out.err" ||
            problem "closing-word: the refusal names not the suite's back-end: $(cat "$out.out" "$out.err" | grep . | head -1)"
    else
        [ "$rc" != 0 ] || problem "exit-code: the run asking for the other back-end ended with 0"
    fi
    check_end "the run asking for the other back-end" "$out" "$rc" "$fault" "$mode"
}

# The lines of the package database file $1 that record the package $2 (the engine's records,
# "<:NAME:FILE:FOLDER:LIST:>").
records_of() {
    grep -F "<:$2:" "$1" 2>/dev/null || true
}

# Whether the rpm tool installs the RPM packages (root with the rpm tool's back-end: the kind's, or
# RUN_BACKEND where a suite's record names it).
rpm_tool() {
    [ "$USER_KIND" = root ] && [ "${RUN_BACKEND:-${SWEEP_BACKEND:-rpm}}" = rpm ]
}

# The back-end root's suite $1 (its GUID) recorded at its install (rpm, or nonrpm for the engine's
# own unpacking); the kind's when nothing is recorded.
recorded_backend() {
    if grep -qx 'INSTALL_MODE=NONRPM' "$DATA/settings/$1" 2>/dev/null; then echo nonrpm
    elif grep -qx 'INSTALL_MODE=RPM' "$DATA/settings/$1" 2>/dev/null; then echo rpm
    else echo "${RUN_BACKEND:-${SWEEP_BACKEND:-rpm}}"; fi
}

# The installed versions of the RPM package $1 in the rpm tool's database (root) or the engine's
# records: one line each, "FILE FOLDER" for the engine's, NAME-VERSION-RELEASE.ARCH for the rpm
# tool's.
rpm_installed() {
    if rpm_tool; then
        rpm_packages | grep -E "^$1-[0-9]" || true
    else
        records_of "$DB/morva_zqn_products.db" "$1" | awk -F: '{print $3 " " $4}'
    fi
}

# The packages the rpm tool's database holds (but its own), asked once after each run (job_run
# forgets the answer).
rpm_packages() {
    [ -n "${RPM_QA+set}" ] || RPM_QA=$(sweep_rpm -qa 2>/dev/null | grep -v '^rpm-0-0' | sort || true)
    [ -z "$RPM_QA" ] || echo "$RPM_QA"
}

# The package records of every suite, one "NAME FILE FOLDER" line each, with the step markers
# (".FILE.pending") and reinstall records: what "as before" compares.
package_state() {
    {
        if rpm_tool; then rpm_packages | sed 's/^/rpm /'; fi
        cat "$DB"/morva_zqn_products*.db 2>/dev/null | awk -F: '/^<:/ {print $2 " " $3 " " $4}'
        (cd "$DB" 2>/dev/null && ls -A | grep -E '^\..*\.pending$' | sed 's/^/marker /') || true
        (cd "$DATA/settings" 2>/dev/null && ls -A | grep -E '\.reinstall$' | sed 's/^/reinstall /') || true
    } | sort
}

# Whether a step is left marked for the next run: a package's marker or a reinstall record.
marker_left() {
    package_state | grep -qE '^(marker|reinstall) '
}

# The suites a mode's runs touch.
mode_suites() {
    case $1 in shared-uninstall | shared-last) echo orca pike ;; *) echo acme ;; esac
}

# The source folder of the suite $1's packages at version $2.
suite_source() {
    if [ "$1" = acme ]; then echo "$SUITES/src/acme-$2/packages"; else echo "$SUITES/src/$1/packages"; fi
}

# The version of the suite $1's package $2 (core or data) that the records hold: its version, "" when
# it is not recorded, "many" for more than one.
recorded_version() {
    local suite=$1 which=$2 got
    sweep_suite "$suite"
    if [ "$which" = core ]; then
        got=$(rpm_installed "$S_CORE")
        got=$(sed -E "s/^$S_CORE-([0-9.]+)-1\.noarch(\.rpm)?( .*)?$/\1/" <<<"$got")
    else
        got=$(records_of "$DB/morva_zqn_products.tgz.db" "$S_DATA" | awk -F: '{print $3}' | sed -E "s/^$S_DATA-([0-9.]+)\.tgz$/\1/")
    fi
    case $(grep -c . <<<"$got") in 0) echo "" ;; 1) echo "$got" ;; *) echo many ;; esac
}

# Each package of the suite $1 whole and recorded, gone, or marked for the next run ($2: the clause).
check_packages() {
    local suite=$1 clause=$2 which version src file pending
    for which in core data; do
        sweep_suite "$suite"
        version=$(recorded_version "$suite" "$which")
        sweep_suite "$suite"
        if [ "$which" = core ]; then pending=$S_CORE; else pending=$S_DATA; fi
        if [ -n "$(cd "$DB" 2>/dev/null && ls -A | grep -E "^\.$pending-[0-9].*\.pending$")" ]; then
            continue
        fi
        # With the rpm tool, a core whose upgrade the tool left half done (files of both versions,
        # or both versions in its database) is marked by the suite's reinstall record: the next run
        # of either media finishes it (docs/backends.md).
        if [ "$which" = core ] && rpm_tool && [ -s "$DATA/settings/$S_GUID.reinstall" ]; then
            continue
        fi
        case $version in
        many) problem "$clause: the package database holds more than one version of the $which of $suite" ;;
        "")
            if [ "$which" = core ]; then
                [ ! -e "$S_FOLDER/$S_BIN" ] || problem "$clause: $S_FOLDER/$S_BIN is there, its package is not recorded and not marked"
                if [ -e "$S_FOLDER/$S_CONF" ] && ! grep -qxF "$SWEEP_EDIT" "$S_FOLDER/$S_CONF"; then
                    problem "$clause: $S_FOLDER/$S_CONF is there, its package is not recorded and not marked"
                fi
            else
                # A shared component another installed suite's records hold stays.
                for file in $S_DATA_FILES $S_POSTIN; do
                    [ ! -e "$S_DATA_FOLDER/$file" ] || problem "$clause: $S_DATA_FOLDER/$file is there, its package is not recorded and not marked"
                done
            fi
            ;;
        *)
            src=$(suite_source "$suite" "$version")
            if [ "$which" = core ]; then
                # A repair starts from a deleted program (the damage it mends): still missing is as before.
                if [ "$MODE" != repair ] || [ -e "$S_FOLDER/$S_BIN" ]; then
                    cmp -s "$S_FOLDER/$S_BIN" "$src/$S_CORE/$S_BIN" || problem "$clause: $S_FOLDER/$S_BIN is not the recorded $version's"
                fi
                if ! cmp -s "$S_FOLDER/$S_CONF" "$src/$S_CORE/$S_CONF" && ! grep -qxF "$SWEEP_EDIT" "$S_FOLDER/$S_CONF" 2>/dev/null; then
                    problem "$clause: $S_FOLDER/$S_CONF is neither the recorded $version's nor the user's"
                fi
            else
                for file in $S_DATA_FILES; do
                    cmp -s "$S_DATA_FOLDER/$file" "$src/$S_DATA/$file" || problem "$clause: $S_DATA_FOLDER/$file is not the recorded $version's"
                done
                grep -q '^prefix=' "$S_DATA_FOLDER/$S_POSTIN" 2>/dev/null || problem "$clause: $S_DATA recorded without its POSTIN's $S_DATA_FOLDER/$S_POSTIN"
            fi
            ;;
        esac
    done
}

# The packages of the suite $1 the records hold as its own (core, data), one name a line: a shared
# package counts while shared.db names the suite among its clients.
suite_packages() {
    local suite=$1 name
    sweep_suite "$suite"
    [ -z "$(recorded_version "$suite" core)" ] || echo "$S_CORE"
    sweep_suite "$suite"
    if [ -n "$(recorded_version "$suite" data)" ] || [ -n "$(cd "$DB" 2>/dev/null && ls -A | grep -E "^\.$S_DATA-[0-9].*\.pending$")" ]; then
        if [ "$suite" = acme ]; then
            echo "$S_DATA"
        else
            name="${suite^} Suite"
            grep -qE "^common_data\.[^:]*:(.*;)?$name(;|$)" "$DB/shared.db" 2>/dev/null && echo "$S_DATA"
        fi
    fi
    true
}

# A record file $1 as the docs make it: a regular file (no link) of mode $2.
check_record_file() {
    local file=$1 mode=$2 clause=$3 got
    if [ -L "$file" ] || [ ! -f "$file" ]; then
        problem "$clause: $file is no regular file"
        return 1
    fi
    got=$(stat -c %a "$file")
    [ "$got" = "$mode" ] || problem "$clause: $file has mode $got, not $mode"
    # RUN_USER_KIND: who ran it, where a check reads records in another kind's form.
    [ "$(stat -c %u "$file")" = "$(id -u "$([ "${RUN_USER_KIND:-$USER_KIND}" = root ] && echo root || echo "$SWEEP_USER")")" ] ||
        problem "$clause: $file is not the run's user's"
    return 0
}

# The use record of the suite $1 against what is installed: $2 "exact" (names exactly the suite's
# installed packages) or "cover" (names every one of them); $3 the clause.
check_uses() {
    local suite=$1 how=$2 clause=$3 uses named installed
    sweep_suite "$suite"
    uses=$DATA/settings/$S_GUID.uses
    installed=$(suite_packages "$suite" | sort)
    if [ ! -e "$uses" ]; then
        [ "$how" != exact ] || [ -z "$installed" ] || problem "$clause: no use record $uses, ${installed//$'\n'/ } installed"
        return
    fi
    check_record_file "$uses" 644 "$clause" || return
    named=$(awk -F'\t' '$1 == "package" {print $4}' "$uses" | sort)
    grep -qxF "suite	${suite^} Suite" "$uses" || [ "$suite" = acme ] || problem "$clause: $uses does not name its suite"
    if [ "$how" = exact ] && [ "$named" != "$installed" ]; then
        problem "$clause: the use record $uses names \"${named//$'\n'/ }\", installed: \"${installed//$'\n'/ }\""
    elif [ "$how" = cover ] && [ -n "$(comm -13 <(echo "$named") <(echo "$installed") | grep .)" ]; then
        problem "$clause: the use record $uses does not name \"$(comm -13 <(echo "$named") <(echo "$installed") | tr '\n' ' ')\", which is installed"
    fi
}

# shared.db's clients against the installed suites (every mode): each client is a suite whose
# use record names the shared package, and each such suite is a client. $1: the clause.
check_shared() {
    local clause=$1 want="" got suite
    for suite in orca pike; do
        sweep_suite "$suite"
        [ -f "$DATA/settings/$S_GUID.uses" ] && awk -F'\t' '$1 == "package" && $4 == "common-data"' "$DATA/settings/$S_GUID.uses" | grep -q . &&
            want+="${want:+;}${suite^} Suite"
    done
    got=$(grep -v '^$' "$DB/shared.db" 2>/dev/null || true)
    if [ -z "$want" ]; then
        [ -z "$got" ] || problem "$clause: shared.db holds \"${got//$'\n'/; }\", no installed suite uses a shared package"
    else
        [ "$got" = "common_data.1.0.:$want" ] || problem "$clause: shared.db holds \"${got//$'\n'/; }\", not \"common_data.1.0.:$want\""
    fi
    [ ! -e "$DB/shared.db" ] || check_record_file "$DB/shared.db" 644 "$clause" >/dev/null
}

# The settings file and the marker of the suite $1, installed ($2: the clause).
check_settings_and_marker() {
    local suite=$1 clause=$2 file want
    sweep_suite "$suite"
    file=$DATA/settings/$S_GUID
    if [ -e "$file" ] && check_record_file "$file" 644 "$clause"; then
        want="INSTALL_MODE=$(rpm_tool && echo RPM || echo NONRPM)"$'\n'"ROOT_INSTALLATION=$([ "${RUN_USER_KIND:-$USER_KIND}" = root ] && echo yes || echo no)"
        [ "$(grep -v '^NONRPM_DB_DIR=' "$file")" = "$want" ] || problem "$clause: $file holds \"$(tr '\n' ' ' <"$file")\", not \"${want//$'\n'/ }\""
    else
        problem "$clause: no settings file $file"
    fi
    file=$DATA/markers/$S_GUID
    if [ -e "$file" ] && check_record_file "$file" 644 "$clause"; then
        [ ! -s "$file" ] || problem "$clause: the marker $file is not empty"
    else
        problem "$clause: no marker $file"
    fi
}

# The settings, marker, folder and component-upgrade records of the suite $1, installed (after a
# run that went well; $2: the clause).
check_suite_records() {
    local suite=$1 clause=$2 file folder
    check_settings_and_marker "$suite" "$clause"
    file=$DATA/settings/$S_GUID.folders
    if [ -e "$file" ] && check_record_file "$file" 644 "$clause"; then
        grep -qxF "$S_FOLDER" "$file" || problem "$clause: the folder record $file does not name $S_FOLDER"
        while IFS= read -r folder; do
            case $folder in
            /*) [ -d "$folder" ] || problem "$clause: the folder record $file names $folder, which is not there" ;;
            *) problem "$clause: the folder record $file holds \"$folder\"" ;;
            esac
        done <"$file"
    else
        problem "$clause: no folder record $file"
    fi
    if [ -e "$S_RECORD" ] && check_record_file "$S_RECORD" 600 "$clause"; then
        grep -qxF "KEST_INSTALL_DIR=$S_FOLDER" "$S_RECORD" || problem "$clause: the component-upgrade record $S_RECORD does not name $S_FOLDER"
    else
        problem "$clause: no component-upgrade record $S_RECORD"
    fi
}

# The suite $1 installed at version $2, with its data component ($3 yes) or without; $4 yes: the
# user's edit in force in its %config file, else the package's text there. $5: the clause.
expect_installed() {
    local suite=$1 version=$2 data=$3 edit=$4 clause=$5 src file want got
    sweep_suite "$suite"
    src=$(suite_source "$suite" "$version")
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
    if rpm_tool; then
        want="$S_CORE-$version-1.noarch"
    else
        want="$S_CORE-$version-1.noarch.rpm $S_FOLDER"
        # The engine's own unpacking of root's suite: nothing of it in the rpm database.
        [ "$USER_KIND" != root ] || ! rpm_packages | grep -qE "^$S_CORE-[0-9]" ||
            problem "$clause: the rpm database holds $S_CORE too: $(rpm_packages | grep -E "^$S_CORE-[0-9]" | tr '\n' ' ')"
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
    check_suite_records "$suite" "records: $clause"
    check_uses "$suite" exact "records: $clause"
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
# suite uses it). $3: the clause. $4 "end": the run was killed once its closing line was shown,
# before the run's end removed the folder record and the folders it names (docs/installing.md,
# "One closing word").
expect_absent() {
    local suite=$1 keep_data=$2 clause=$3 cut=${4:-} got left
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
        [ "$cut" = end ] && [ "$got" = "$DATA/settings/$S_GUID.folders" ] && continue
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
# scratch folder, $4 "end": the run was killed once its closing line was shown (expect_absent).
expect_asked() {
    local mode=$1 clause=$2 scratch=$3 cut=${4:-}
    case $mode in
    install) expect_installed acme 1.0 yes no "$clause" ;;
    modify-drop) expect_installed acme 1.0 no yes "$clause" ;;
    modify-add | repair) expect_installed acme 1.0 yes yes "$clause" ;;
    upgrade | backend-keep) expect_installed acme 1.1 yes yes "$clause" ;;
    backend-other) expect_installed acme 1.0 yes yes "$clause" ;;
    uninstall) expect_absent acme no "$clause" "$cut" ;;
    shared-uninstall)
        expect_absent orca yes "$clause" "$cut"
        expect_installed pike 1.0 yes no "$clause"
        ;;
    shared-last)
        expect_absent pike no "$clause" "$cut"
        expect_absent orca no "$clause"
        ;;
    download-only) expect_download "$scratch" "$clause" ;;
    esac
    check_shared "records: $clause"
}

# The state right after a faulted run that did not end with exit code 0 (killed, failed, ended by
# a signal): $1 the mode, $2 the fault, $3 the exit code, $4 the package state before the run
# (package_state), $5 the suites' settings and markers before it, $6 the run's output prefix, $7
# a scratch folder.
check_after_fault() {
    local mode=$1 fault=$2 rc=$3 before=$4 records_before=$5 out=$6 scratch=$7 suite success
    success=$(success_line "$out")
    if [ -n "$success" ]; then
        # Everything that can fail is done before the closing line: a kill after it leaves what
        # the run asked for, but the folder record an uninstall's end removes.
        expect_asked "$mode" "after-fault: \"$success\" was shown, then" "$scratch" "$([ "$fault" = KILL ] && echo end)"
        return
    fi
    # A run that failed (not one a signal ended, which writes no records) leaves its records
    # naming what is installed.
    local failed=no
    case $rc in 2 | 3) failed=yes ;; esac
    for suite in $(mode_suites "$mode"); do
        check_packages "$suite" "after-fault"
        [ "$failed" = no ] || check_uses "$suite" cover "records: after the faulted run"
    done
    [ "$failed" = no ] || check_shared "records: after the faulted run"
    # A component that failed is taken back whole with what the run installed, or leaves its
    # marker (docs/installing.md, "Failure answers and rollback", "A package that fails to
    # install"), and one refused before the install loop (a repair or an upgrade whose check
    # finds it cannot install the components again) changes nothing; a run that failed after its
    # components were installed (a record of the run's end, a step after the install loop) keeps
    # them.
    if [ "$failed" = yes ] && ! grep -qE ' component: |^Removing the components installed so far|^The repair removes nothing: |An earlier version could not be removed: nothing is removed' "$out.out" "$out.err"; then
        failed=after
    fi
    case $mode in
    install | modify-add | repair | upgrade)
        if [ "$failed" = yes ] && [ "$(package_state)" != "$before" ] && ! marker_left; then
            problem "after-fault: the failed run neither left the suite as it was nor a marker: $(diff <(echo "$before") <(package_state) | grep '^[<>]' | tr '\n' ' ')"
        fi
        ;;
    download-only)
        # The one failure that keeps its archive: the copy could not be removed once the archive
        # was in place, and the closing line says the archive is whole (docs/transfers.md).
        local archive=$STAGE/dl/acme-1.0.tgz
        if [ "$failed" != no ] && [ -e "$archive" ]; then
            if ! grep -qF "its archive $archive is whole" "$out.out" "$out.err"; then
                problem "after-fault: the failed run left the archive $archive"
            elif ! tar -tzf "$archive" > /dev/null 2>&1; then
                problem "after-fault: the archive $archive the closing line calls whole cannot be read"
            fi
        fi
        ;;
    esac
    case $fault in
    TERM | HUP) check_signal_records "$mode" "$fault" "$records_before" "$out" ;;
    esac
    if [ "$fault" != KILL ] && mode_removes "$mode" && [ "$rc" != 143 ] && [ "$rc" != 129 ]; then
        # The end of a removal that leaves a package of the suite installed makes its marker again.
        local first
        first=$(mode_suites "$mode" | awk '{print $1}')
        sweep_suite "$first"
        if [ -n "$(suite_packages "$first")" ] && [ ! -f "$DATA/markers/$S_GUID" ]; then
            problem "after-fault: $(suite_packages "$first" | tr '\n' ' ')of $first installed, and no marker $DATA/markers/$S_GUID"
        fi
    fi
}

# The settings and marker files a run ended by the signal $2 left new or changed (against $3, the
# suite_records before it; $1 the mode, $4 the run's output prefix). An end by the signal writes
# none (an uninstall's removal of them before it is no write); the install loop's end writes the
# use record, the settings file and the marker together, the signal waiting for them: those whose
# writing began before the signal came (its log line after the one of their start) are whole, both
# there, and say what is installed.
check_signal_records() {
    local mode=$1 fault=$2 records_before=$3 out=$4 written began came suite RUN_BACKEND
    written=$(comm -13 <(echo "$records_before" | sort) <(suite_records | sort) | grep . || true)
    [ -n "$written" ] || return 0
    began=$(grep -n -m1 "kest_save_install_settings: the suite's records are written together" "$out.log" 2>/dev/null | cut -d: -f1)
    came=$(grep -n -m1 'termination_handler: [0-9]* signal has been got' "$out.log" 2>/dev/null | cut -d: -f1)
    if [ -z "$began" ] || [ -z "$came" ] || [ "$began" -gt "$came" ]; then
        problem "after-fault: the end by $(fault_signal "$fault") wrote settings or markers: ${written//$'\n'/ }"
        return
    fi
    for suite in $(mode_suites "$mode"); do
        sweep_suite "$suite"
        grep -qE "^$DATA/(settings|markers)/$S_GUID " <<<"$written" || continue
        RUN_BACKEND=$(recorded_backend "$S_GUID")
        [ -n "$(suite_packages "$suite")" ] ||
            problem "after-fault: the records of $suite were written as the $(fault_signal "$fault") came, and nothing of it is installed"
        check_settings_and_marker "$suite" "after-fault: the records written as the $(fault_signal "$fault") came"
        check_uses "$suite" exact "after-fault: the records written as the $(fault_signal "$fault") came"
    done
}

# The suites' settings files and markers with their contents: what an end by a signal must leave
# as it was.
suite_records() {
    local file
    for file in "$DATA"/settings/* "$DATA"/markers/*; do
        [ -f "$file" ] || continue
        case $file in *.uses | *.folders | *.reinstall | *.[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]) continue ;; esac
        echo "$file $(md5sum <"$file" | cut -c1-12)"
    done
}

# What the stage holds below its top (relative paths), but the working folder, the temporary
# folder, /run and the rpm tool's own files (home/.rpmdb: the database folder the tool makes where it
# cannot read the macros that name the private one, a fault of the programs' sweep).
stage_list() {
    (cd "$STAGE" && find . -mindepth 1 \( -path ./run -o -path ./tmp -o -path ./lock -o -path ./home/rpmdb -o -path ./home/rpm-tmp \
        -o -path ./home/.rpmdb \) -prune -o -print) |
        sed 's|^\./||' | sort
}

# The entries of the temporary folder, the working folder, /run (root) and the download folder
# a run may leave nothing new in.
scratch_list() {
    (cd "$STAGE" && find tmp run lock dl -mindepth 1 -maxdepth 2 2>/dev/null) |
        grep -vE '^run/install\.log$|^lock/morva\.kest\.0\.running\.lock$|^dl/acme-1\.0(\.tgz)?(/|$)' | sort
}

# What a run that ended left in the scratch folders: $1 the list before it, $2 the run's name, $3
# an entry (below the stage) the fault kept from being removed, which may stay.
check_scratch() {
    local left
    left=$(comm -13 <(echo "$1") <(scratch_list) | grep -vxF "${3:-/}" | grep . || true)
    [ -z "$left" ] || problem "leftover: $2 left $(head -5 <<<"$left" | tr '\n' ' ')"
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
    if rpm_tool; then
        local pkgs
        pkgs=$(rpm_packages)
        [ -z "$pkgs" ] || problem "$clause: the rpm database still holds ${pkgs//$'\n'/ }"
    fi
    [ ! -s "$DB/shared.db" ] || problem "$clause: shared.db still holds $(tr '\n' ' ' <"$DB/shared.db")"
}

# The calls a point may be: those that write, make, remove, rename, lock or flush an entry, the
# opens, and the reads and closes of the stage's files.
CALLS=openat,open,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,write,pwrite64,writev,pwritev
CALLS+=,ftruncate,truncate,fsync,fdatasync,syncfs,sync_file_range,copy_file_range,flock,fchmod,fchmodat,chmod
CALLS+=,fchown,fchownat,lchown,chown,symlink,symlinkat,link,linkat,fallocate,read,pread64,readv,getdents64,close

# The path $1 without the random parts of names a run makes: the six letters or digits that end a
# temporary name (mkstemp, mkdtemp), the 16 hex digits of an unpacked entry's staged name.
unrandom() {
    sed -E 's/([._])[A-Za-z0-9]{6}(\/|$)/\1XXXXXX\2/g; s/;[0-9a-f]{16}(\/|$)/;STAGED\1/g; s/\/#[0-9]+$/\/#INODE/' <<<"$1"
}

# The line of the trace $1 where the fault $2 hit the call $3 (its number $4): the injected
# error's, or the call before the injected signal. A signal the engine holds blocked and takes with
# sigtimedwait is never delivered, so no line shows it: it reached the engine all the same once
# the call it comes with is in the trace.
fault_hit() {
    local trace=$1 fault=$2 call=$3 n=${4:-} hit
    case $fault in
    KILL) grep -B1 '^+++ killed by SIGKILL' "$trace" | grep "^$call(" | tail -1 || true ;;
    TERM | HUP | INT)
        hit=$(grep -B1 "^--- $(fault_signal "$fault") {si_signo=$(fault_signal "$fault"), si_code=SI_KERNEL}" "$trace" |
            grep "^$call(" | head -1 || true)
        [ -n "$hit" ] || [ -z "$n" ] || hit=$(grep "^$call(" "$trace" | sed -n "${n}p")
        echo "$hit"
        ;;
    *) grep -m1 '(INJECTED)' "$trace" || true ;;
    esac
}

# One run of the engine for a point's job: $1 the run's name (fault, next, final), $2 the media, $3
# its arguments, $4 "check": what it leaves in the scratch folders is checked (else SCRATCH keeps
# their list before it); the strace words after them. Sets RC.
job_run() {
    local name=$1 media=$2 args=$3 check=$4
    shift 4
    SCRATCH=$(scratch_list)
    RC=0
    sweep_run_engine "$USER_KIND" "$RES/$name" "$media" "$args" "$@" || RC=$?
    unset RPM_QA
    [ "$check" != check ] || check_scratch "$SCRATCH" "the $name run"
}

# One point's runs and checks, in its stage (sweep_in_stage): the user $1, the mode $2, the call
# $3, its number $4, the fault $5 ("none": the listing run, traced whole), the call's path in the
# listing $6, the results folder $7, the fresh stage's list $8, the leftovers of the run without a
# fault $9.
sweep_job() {
    local user=$1 mode=$2 call=$3 n=$4 fault=$5 path=$6 res=$7 fresh=$8 known=$9 wrap hit before records_before
    local program= efault=$5
    USER_KIND=$user RES=$res MODE=$mode
    sweep_places "$user"
    sweep_mode_run "$mode"
    # A point of a program the engine starts (tools/sweep/wrap-programs.sh): its wrapper injects it,
    # and the engine itself meets no fault (efault: the fault the engine's own process meets).
    if sweep_program_point "$call"; then
        program=${call%%/*}
        call=${call#*/}
        efault=none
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
    KILL | TERM | HUP | INT)
        wrap=(strace -qq -y -yy -o "$res/fault.trace" -e "trace=$call" -e "inject=$call:signal=$(fault_signal "$fault"):when=$n")
        ;;
    *) wrap=(strace -qq -y -yy -o "$res/fault.trace" -e "trace=$call" -e "inject=$call:error=$fault:when=$n") ;;
    esac
    [ -z "$program" ] || wrap=()
    # The wrappers trace the programs themselves, which a tracer of the engine's children would
    # keep them from: the engine's listing then follows its own process alone, as the injection does.
    [ "$fault" != none ] || [ ! -d "$res/wrap" ] || wrap=(strace -qq -y -yy -o "$res/fault.trace" -e "trace=$CALLS,%process")
    before=$(package_state)
    records_before=$(suite_records)
    job_run fault "$RUN_MEDIA" "$RUN_ARGS" later "${wrap[@]}"
    local rc=$RC kept=/
    [ ! -d "$res/wrap" ] || sweep_wrap_arm "$res/wrap" off
    # A trace of one process names none: its lines get the number a listing reads (points.awk).
    [ "$fault" != none ] || [ ! -d "$res/wrap" ] || sed -i 's/^/1 /' "$res/fault.trace"
    if [ "$fault" != none ]; then
        if [ -n "$program" ]; then
            hit=$(sweep_program_hit "$res/wrap" "$call" "$fault")
        else
            hit=$(fault_hit "$res/fault.trace" "$fault" "$call" "$n")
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
        # A removal the fault failed keeps its entry.
        if [ -z "$program" ] && [ -z "$(fault_signal "$fault")" ]; then
            case $call in unlink | unlinkat | rmdir) kept=${at#"$STAGE"/} ;; esac
        fi
    fi
    # A killed run leaves its private files (nothing removes them then).
    [ "$efault" = KILL ] || check_scratch "$SCRATCH" "the faulted run" "$kept"
    if [ "$RUN_REFUSED" = yes ]; then
        # A run that asks for the other back-end changes nothing, whatever it meets.
        check_refused "$res/fault" "$rc" "$efault" "$mode"
        expect_asked "$mode" "asked-state" "$res/x"
    elif [ "$fault" = none ] && [ "$rc" != 0 ]; then
        problem "exit-code: the run without a fault ended with $rc: $(cat "$res/fault.out" "$res/fault.err" | grep . | head -1)"
    else
        check_end "the faulted run" "$res/fault" "$rc" "$efault" "$mode"
    fi
    if [ "$RUN_REFUSED" = yes ]; then
        :
    elif [ "$rc" = 0 ] && [ "$efault" != KILL ]; then
        expect_asked "$mode" "asked-state" "$res/x"
    else
        check_after_fault "$mode" "$efault" "$rc" "$before" "$records_before" "$res/fault" "$res/x"
    fi
    [ "$RUN_EDIT" = no ] || check_edit "$RUN_SUITE" "after the run"
    if [ "$fault" = none ]; then
        local journal=0
        # The engine gathers a step's flushes into one journal commit where the file system
        # commits in order (ext3/ext4 with a journal, XFS): the trace is read the same way.
        [ -z "$(ls /proc/fs/jbd2 2>/dev/null)" ] || journal=1
        while IFS= read -r line; do
            problem "$line"
        done < <(gawk -v own="$(sweep_durable)" -v journal="$journal" -v mode="$mode" -v success="$SUCCESS_LINE" \
            -f "$SWEEP_REPO/tools/sweep/trace.awk" -f "$SWEEP_REPO/tools/sweep/durability.awk" "$res/fault.trace")
    fi

    # The next run of the same media.
    job_run next "$RUN_MEDIA" "$RUN_ARGS" check
    rc=$RC
    case $mode in
    uninstall | shared-uninstall | shared-last)
        uninstall_went_well "$res/next" "$rc" || problem "next-run: exit code $rc: $(head -c 300 "$res/next.out" "$res/next.err" | grep . | head -1)"
        [ "$rc" != 0 ] || check_end "the next run" "$res/next" 0 none "$mode"
        ;;
    backend-other) check_refused "$res/next" "$rc" none "$mode" ;;
    *)
        [ "$rc" = 0 ] || problem "next-run: exit code $rc: $(cat "$res/next.out" "$res/next.err" | grep . | head -1)"
        [ "$rc" != 0 ] || check_end "the next run" "$res/next" 0 none "$mode"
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
        job_run final "$final" "--silent $cfg --KEST_MODE uninstall" check
        rc=$RC
        uninstall_went_well "$res/final" "$rc" || problem "uninstall: exit code $rc: $(cat "$res/final.out" "$res/final.err" | grep . | head -1)"
        [ "$rc" != 0 ] || check_end "the uninstall" "$res/final" 0 none uninstall
        [ "$RUN_EDIT" = no ] || check_edit "$RUN_SUITE" "after the uninstall"
    fi
    check_nothing_left "$fresh" "$known" "uninstall" "$res/leftover" "$efault"
    if [ ${#PROBLEMS[@]} -eq 0 ]; then
        echo held >"$res/verdict"
    else
        { echo failed; printf '%s\n' "${PROBLEMS[@]}"; } >"$res/verdict"
    fi
}

# The folders whose entries must last (the durability check): the records and the suites' folders,
# not the temporary or working folders.
sweep_durable() {
    if [ "$USER_KIND" = root ]; then echo "/opt:$STAGE/opt"; else echo "$STAGE/home"; fi
}

# Shell functions the sweep tools share (tools/fault-sweep.sh, tools/path-audit.sh and
# tools/sweep/make-suites.sh): the build's programs, the stage a run sees, the modes and the
# states they start from, and running the engine as root or as an ordinary user. Sourced, never
# run.
#
# The stage: every run sees its files at one fixed path, STAGE (a folder of the tool's output),
# whatever copy of them it works on: each run is made in a private mount namespace where its copy
# is bound at STAGE (and, in root's runs, STAGE/opt at /opt, where root's installer data folder
# lies). So the records a state holds (absolute paths) stay true in every copy of it, and runs go
# side by side, each in its own copy.
#
#   STAGE/home   HOME: an ordinary user's installer data folder and suites; for root, the rpm
#                tool's macros and its private database (rpmdb/)
#   STAGE/opt    /opt in root's runs: /opt/morva/.kest and the suites
#   STAGE/tmp    TMPDIR
#   STAGE/run    the working folder: the answer files and install.log
#   STAGE/dl     the download folder of a download-only run
#   STAGE/lock   /run in root's runs that look for another installer (SWEEP_DETECT): the run lock a
#                killed run left stays in its copy of the state
#
# The tools set STAGE (and SUITES, the folder make-suites.sh built) and export them with
# SWEEP_SOURCES, the files a namespace's shell sources, before they call sweep_in_stage. The path
# audit sets the roads apart (exported too): SWEEP_ROOT_SUITES, where root's suites go (/opt);
# SWEEP_TMPDIR, TMPDIR (STAGE/tmp); SWEEP_DOWNLOAD, the download-only folder (STAGE/dl);
# SWEEP_CWD, the working folder (STAGE/run); SWEEP_BINDS, more "STAGE-FOLDER:PATH" binds of a
# namespace; SWEEP_BACKEND "nonrpm": root's runs unpack the packages themselves (no rpm package in
# the private database, and SWEEP_ENGINE_ARGS may add "--INSTALL_MODE NONRPM"). SWEEP_DETECT "yes":
# the runs look for another running installer (no --ignore_marker_file), as the docs' runs do.

SWEEP_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SWEEP_HOST=sweephost                  # HOSTNAME of every run: an ordinary user's data folder is home/morva/.kest/sweephost
SWEEP_USER=nobody                     # the ordinary user
SWEEP_PATH=/usr/sbin:/usr/bin:/sbin:/bin
SWEEP_EDIT="# edited by the user: keep this line"

# Every mode of a run the tools know, in the order they run them. The back-end modes are root's
# (the rpm tool beside the engine's own unpacking): backend-keep, a suite installed with the engine's
# own unpacking asked for, upgraded without the option where the rpm tool is there; backend-other, a
# suite installed with the rpm tool, whose upgrade asks for the engine's own unpacking (refused).
SWEEP_MODES="install modify-drop modify-add repair upgrade uninstall shared-uninstall shared-last download-only backend-keep backend-other"
SWEEP_ROOT_MODES="backend-keep backend-other"

# Whether the user $1 runs the mode $2.
sweep_mode_for() {
    [ "$1" = root ] || [[ " $SWEEP_ROOT_MODES " != *" $2 "* ]]
}
# The fault sweep's mode that damages the package files instead of faulting calls
# (tools/sweep/damage.sh), and its runs (sweep_damage_run).
SWEEP_DAMAGE_MODE=damaged-package
SWEEP_DAMAGE_RUNS="install-acme install-orca install-pike upgrade repair"

sweep_die() {
    echo "$(basename "$0"): $*" >&2
    exit 2
}

# Sets ENGINE (the engine without sanitizers) and CABPACK from the build folder $1.
sweep_find_build() {
    local build=$1
    [ -d "$build" ] || sweep_die "no build folder $build (build the project first, or name one with --build)"
    build=$(cd "$build" && pwd)
    if [ -x "$build/plain/install" ]; then
        ENGINE=$build/plain/install
    elif [ -x "$build/install" ]; then
        ENGINE=$build/install
    else
        sweep_die "no engine in $build (plain/install or install)"
    fi
    CABPACK=$build/cabpack
    [ -x "$CABPACK" ] || sweep_die "no store packer $CABPACK"
}

# Dies unless every mode after the first argument is one of the first argument's list.
sweep_check_modes() {
    local known=$1 mode
    shift
    for mode in "$@"; do
        case " $known " in *" $mode "*) ;; *) sweep_die "no mode $mode (modes: $known, modify)" ;; esac
    done
}

sweep_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || sweep_die "$tool is needed (bash tools/setup.sh installs it)"
    done
}

# The folders of a user's runs as they see them, for the user $1 (ordinary or root):
# INSTALL_ROOT (where the suites go), DATA (the installer data folder), DB (the engine's package
# database) and COMMON (the shared component's folder).
sweep_places() {
    if [ "$1" = root ]; then
        INSTALL_ROOT=${SWEEP_ROOT_SUITES:-/opt}
        DATA=/opt/morva/.kest
    else
        INSTALL_ROOT=$STAGE/home
        DATA=$STAGE/home/morva/.kest/$SWEEP_HOST
    fi
    DB=$DATA/db
    COMMON=$INSTALL_ROOT/common
}

# Makes a fresh stage in $2 for the user $1: empty folders, the answer files, and for root the rpm
# macros that point the rpm tool at a private database, which holds the empty package "rpm" (the
# engine takes the rpm tool's mode only where the tool answers for its own package).
sweep_new_stage() {
    local user=$1 dir=$2 file
    rm -rf "$dir"
    mkdir -p "$dir"/{home,opt,tmp,run,dl,lock}
    chmod 0755 "$dir" "$dir/run" "$dir/dl" "$dir/opt" "$dir/lock"
    chmod 0700 "$dir/tmp" "$dir/home"
    [ -z "${SWEEP_CWD:-}" ] || mkdir -p "$dir/${SWEEP_CWD#"$STAGE"/}"
    # The folders bound over the system's (SWEEP_BINDS: /tmp) are made as /tmp is.
    for file in ${SWEEP_BINDS:-}; do
        mkdir -p "$dir/${file%%:*}"
        chmod 1777 "$dir/${file%%:*}"
    done
    sweep_places "$user"
    # The answers of every run; a suite's folder that a run cut short left is taken again (the
    # walk-through's silent runs refuse an existing folder otherwise).
    local answers="ACCEPT_EULA=accept"$'\n'"CONTINUE_WITH_INSTALLDIR_OVERWRITE=yes"$'\n'"SWEEP_COMMON_DIR=$COMMON"
    printf '%s\nCOMPONENTS=ALL\nKEST_INSTALL_DIR=%s\n' "$answers" "$INSTALL_ROOT/acme" >"$dir/run/acme.cfg"
    printf '%s\nCOMPONENTS=acme_core\nKEST_INSTALL_DIR=%s\n' "$answers" "$INSTALL_ROOT/acme" >"$dir/run/core.cfg"
    printf '%s\nCOMPONENTS=ALL\nKEST_INSTALL_DIR=%s\ndownload_only=yes\ndownload_dir=%s\n' "$answers" "$INSTALL_ROOT/acme" \
        "${SWEEP_DOWNLOAD:-$STAGE/dl}" >"$dir/run/download.cfg"
    printf '%s\nCOMPONENTS=ALL\nKEST_INSTALL_DIR=%s\n' "$answers" "$INSTALL_ROOT/orca" >"$dir/run/orca.cfg"
    printf '%s\nCOMPONENTS=ALL\nKEST_INSTALL_DIR=%s\n' "$answers" "$INSTALL_ROOT/pike" >"$dir/run/pike.cfg"
    for file in "$dir"/run/*.cfg; do chmod 0644 "$file"; done
    if [ "$user" = root ]; then
        mkdir -p "$dir/home/rpmdb" "$dir/home/rpm-tmp"
        printf '%%_dbpath %s\n%%_tmppath %s\n' "$STAGE/home/rpmdb" "$STAGE/home/rpm-tmp" >"$dir/home/.rpmmacros"
        if [ "${SWEEP_BACKEND:-rpm}" = rpm ]; then
            sweep_in_stage root "$dir" sweep_rpm -i --nodeps --quiet "$SUITES/rpm-own.rpm" >/dev/null 2>&1 ||
                sweep_die "the private rpm database cannot be made in $dir"
        fi
    else
        chown -R "$SWEEP_USER:" "$dir/home" "$dir/tmp" "$dir/run" "$dir/dl"
    fi
}

# Runs the command $3... (a function of the sourced files or a program) as root in a private
# mount namespace where the stage copy $2 stands at STAGE (and its opt/ at /opt and lock/ at /run
# for the user root, $1, and the binds of SWEEP_BINDS), in the working folder (SWEEP_CWD, else
# STAGE/run). Its exit status.
sweep_in_stage() {
    local user=$1 copy=$2
    shift 2
    unshare -m --propagation private bash -c '
        for file in $SWEEP_SOURCES; do . "$file"; done
        user=$1 copy=$2
        shift 2
        mount --bind "$copy" "$STAGE" || exit 97
        if [ "$user" = root ]; then mount --bind "$STAGE/opt" /opt || exit 97; fi
        for bind in ${SWEEP_BINDS:-}; do mount --bind "$STAGE/${bind%%:*}" "${bind#*:}" || exit 97; done
        if [ "$user" = root ] && [ "${SWEEP_DETECT:-}" = yes ]; then mount --bind "$STAGE/lock" /run || exit 97; fi
        cd "${SWEEP_CWD:-$STAGE/run}" || exit 97
        "$@"' sweep-stage "$user" "$copy" "$@"
}

# The environment of every run for the user $1: nothing of the caller's but what is named here.
sweep_env() {
    echo env -i PATH=$SWEEP_PATH HOME=$STAGE/home TMPDIR=${SWEEP_TMPDIR:-$STAGE/tmp} HOSTNAME=$SWEEP_HOST LANG=C \
        TERM=dumb MORVA_STATISTICS_DISABLE=1
}

# The rpm tool with root's private database (in a stage).
sweep_rpm() {
    $(sweep_env root) rpm "$@"
}

# Runs the engine of the media $3 (a folder of SUITES) in a stage for the user $1 with the
# arguments $4 (split at blanks; SWEEP_ENGINE_ARGS after them), in a PID namespace of its own (whatever it started ends with it)
# and with a time limit (exit code 124 when it is reached); standard output and error go to
# $2.out and $2.err, the log to $2.log. The words after $4 come before the engine (strace and its
# options); an ordinary user's strace runs the engine as that user (-u). Its exit status.
sweep_run_engine() {
    local user=$1 out=$2 media=$3 args=$4 rc
    shift 4
    local as=()
    if [ "$user" != root ]; then
        if [ $# -gt 0 ]; then
            set -- "$@" -u "$SWEEP_USER"
        else
            as=(setpriv --reuid="$SWEEP_USER" --regid="$(id -g "$SWEEP_USER")" --clear-groups)
        fi
    fi
    local log=${SWEEP_CWD:-$STAGE/run}/install.log
    rm -f "$log"
    # shellcheck disable=SC2046,SC2086
    unshare -p -f --kill-child --mount-proc timeout -k 10 300 "${as[@]}" $(sweep_env "$user") "$@" \
        "$SUITES/$media/setup/engine/install" $args ${SWEEP_ENGINE_ARGS:-} $([ "${SWEEP_DETECT:-}" = yes ] || echo --ignore_marker_file) \
        </dev/null >"$out.out" 2>"$out.err" && rc=0 || rc=$?
    cp "$log" "$out.log" 2>/dev/null || true
    return $rc
}

# The suite's folder, its packages and files, for the suite $1 (acme, orca or pike), in the
# places of sweep_places: S_GUID, S_FOLDER, S_CORE (the RPM package), S_BIN and S_CONF (its program
# and its %config file below S_FOLDER), S_DATA (the TGZ package), S_DATA_FOLDER, S_DATA_FILES (its
# files), S_POSTIN (the file its POSTIN writes), S_RECORD (the component-upgrade record).
sweep_suite() {
    case $1 in
    acme)
        S_GUID=6a1c0de5-2b7a-4d11-8c3e-000000ac0001 S_FOLDER=$INSTALL_ROOT/acme S_CORE=acme-core S_BIN=bin/acme
        S_CONF=etc/acme.conf S_DATA=acme-data S_DATA_FOLDER=$INSTALL_ROOT/acme
        S_DATA_FILES="bin/acme-data share/acme/words.txt" S_POSTIN=etc/acme-data.conf
        S_RECORD=$DATA/component_upgrade/acme_data__1
        ;;
    orca | pike)
        if [ "$1" = orca ]; then S_GUID=6a1c0de5-2b7a-4d11-8c3e-0000000000b1; else S_GUID=6a1c0de5-2b7a-4d11-8c3e-0000000000b2; fi
        S_FOLDER=$INSTALL_ROOT/$1 S_CORE=$1-core S_BIN=bin/$1 S_CONF=etc/$1.conf S_DATA=common-data
        S_DATA_FOLDER=$COMMON S_DATA_FILES=bin/common-data S_POSTIN=etc/common-data.conf
        S_RECORD=$DATA/component_upgrade/$1
        ;;
    *) sweep_die "no suite $1" ;;
    esac
}

# The swept run of the mode $1: RUN_MEDIA (a folder of SUITES) and RUN_ARGS; RUN_SUITE, the suite
# it asks for, and RUN_EDIT, "yes" when the state it starts from holds the user's edit of that
# suite's %config file.
sweep_mode_run() {
    RUN_MEDIA=acme-1.0 RUN_SUITE=acme RUN_EDIT=yes RUN_BACKEND=${SWEEP_BACKEND:-rpm} RUN_REFUSED=no
    case $1 in
    backend-keep) RUN_MEDIA=acme-1.1 RUN_ARGS="--silent $STAGE/run/acme.cfg" RUN_BACKEND=nonrpm ;;
    backend-other) RUN_MEDIA=acme-1.1 RUN_ARGS="--silent $STAGE/run/acme.cfg --INSTALL_MODE NONRPM" RUN_REFUSED=yes ;;
    install) RUN_ARGS="--silent $STAGE/run/acme.cfg" RUN_EDIT=no ;;
    modify-drop) RUN_ARGS="--silent $STAGE/run/core.cfg --KEST_MODE modify" ;;
    modify-add) RUN_ARGS="--silent $STAGE/run/acme.cfg --KEST_MODE modify" ;;
    repair) RUN_ARGS="--silent $STAGE/run/acme.cfg --KEST_MODE repair" ;;
    upgrade) RUN_MEDIA=acme-1.1 RUN_ARGS="--silent $STAGE/run/acme.cfg" ;;
    uninstall) RUN_ARGS="--silent $STAGE/run/acme.cfg --KEST_MODE uninstall" ;;
    shared-uninstall) RUN_MEDIA=orca RUN_SUITE=orca RUN_ARGS="--silent $STAGE/run/orca.cfg --KEST_MODE uninstall" ;;
    shared-last) RUN_MEDIA=pike RUN_SUITE=pike RUN_ARGS="--silent $STAGE/run/pike.cfg --KEST_MODE uninstall" ;;
    download-only) RUN_ARGS="--silent $STAGE/run/download.cfg" RUN_EDIT=no ;;
    online) RUN_MEDIA=acme-online RUN_ARGS="--silent $STAGE/run/online.cfg --PRODUCT_ID acme_online" RUN_EDIT=no ;;
    *) sweep_die "no mode $1 (modes: $SWEEP_MODES)" ;;
    esac
}

# A run of the damaged-package mode, $1 (one of SWEEP_DAMAGE_RUNS): D_SETUP, the mode whose state it
# starts from (sweep_mode_setup); D_MEDIA and D_ARGS, its media and arguments; D_SUITE and
# D_VERSION, the suite it leaves installed when it goes well, with its data component, and D_EDIT
# "yes" when the user's edit is in force then; D_FILES, the package files it installs, each of
# which the mode damages in turn; D_FINAL, the media whose uninstall removes the suite afterwards.
sweep_damage_run() {
    local cfg=$STAGE/run/acme.cfg
    D_SETUP=install D_MEDIA=acme-1.0 D_SUITE=acme D_VERSION=1.0 D_EDIT=no D_FINAL=acme-1.0
    case $1 in
    install-acme) D_FILES="acme-core-1.0-1.noarch.rpm acme-data-1.0.tgz" ;;
    install-orca | install-pike)
        D_SUITE=${1#install-} D_MEDIA=${1#install-} D_FINAL=${1#install-} cfg=$STAGE/run/${1#install-}.cfg
        D_FILES="$D_SUITE-core-1.0-1.noarch.rpm"
        # The shared component's archive is the same file in both suites: damaged once, with Orca.
        [ "$D_SUITE" = pike ] || D_FILES+=" common-data-1.0.tgz"
        ;;
    upgrade)
        D_SETUP=upgrade D_MEDIA=acme-1.1 D_VERSION=1.1 D_EDIT=yes D_FINAL=acme-1.1
        D_FILES="acme-core-1.1-1.noarch.rpm acme-data-1.1.tgz"
        ;;
    repair) D_SETUP=repair D_EDIT=yes D_FILES="acme-core-1.0-1.noarch.rpm acme-data-1.0.tgz" ;;
    *) sweep_die "no run $1 of the $SWEEP_DAMAGE_MODE mode (runs: $SWEEP_DAMAGE_RUNS)" ;;
    esac
    D_ARGS="--silent $cfg"
    [ "$1" != repair ] || D_ARGS+=" --KEST_MODE repair"
}

# A run of a mode's set-up, which must succeed (in a stage; $1 the user, $2 the results prefix).
sweep_setup_run() {
    local user=$1 out=$2 media=$3 args=$4
    sweep_run_engine "$user" "$out" "$media" "$args" ||
        { cat "$out.out" "$out.err" >&2; sweep_die "the set-up run $media $args ended with $? (log: $out.log)"; }
}

# The user's edit of the suite $2's %config file (in a stage, for the user $1).
sweep_edit() {
    sweep_places "$1"
    sweep_suite "$2"
    echo "$SWEEP_EDIT" >>"$S_FOLDER/$S_CONF" || sweep_die "no $S_FOLDER/$S_CONF to edit"
}

# Makes the state the mode $2 starts from for the user $1 (in a stage; the set-up runs' output
# goes to $3.*).
sweep_mode_setup() {
    local user=$1 mode=$2 out=$3
    sweep_places "$user"
    case $mode in
    install | download-only | online) ;;
    shared-uninstall)
        sweep_setup_run "$user" "$out.orca" orca "--silent $STAGE/run/orca.cfg"
        sweep_setup_run "$user" "$out.pike" pike "--silent $STAGE/run/pike.cfg"
        sweep_edit "$user" orca
        ;;
    shared-last)
        sweep_setup_run "$user" "$out.orca" orca "--silent $STAGE/run/orca.cfg"
        sweep_setup_run "$user" "$out.pike" pike "--silent $STAGE/run/pike.cfg"
        sweep_setup_run "$user" "$out.orca-gone" orca "--silent $STAGE/run/orca.cfg --KEST_MODE uninstall"
        sweep_edit "$user" pike
        ;;
    *)
        local first=
        [ "$mode" != backend-keep ] || first="--INSTALL_MODE NONRPM"
        sweep_setup_run "$user" "$out.install" acme-1.0 "--silent $STAGE/run/acme.cfg $first"
        sweep_edit "$user" acme
        case $mode in
        modify-add) sweep_setup_run "$user" "$out.drop" acme-1.0 "--silent $STAGE/run/core.cfg --KEST_MODE modify" ;;
        repair) sweep_suite acme && rm "$S_FOLDER/$S_BIN" ;;
        esac
        ;;
    esac
}

# The fault sweep's axis of the programs the engine starts (tools/fault-sweep.sh): in root's modes
# each program named in SWEEP_PROGRAMS (default: the rpm tool and the shell, which runs every
# command the engine starts through it and every scriptlet that names no other interpreter) is
# replaced, inside the private mount namespace of a point's runs, by a wrapper bound over it. The
# wrapper counts the program's invocations (K, in the order the engine's run starts them) and runs
# the real program (bound aside first):
#   - in the listing run, under strace, which lists the program's own calls on the stage's files
#     (its children are invocations of their own, or not swept);
#   - for a point "NAME.K/CALL" and N, the Kth invocation of NAME under strace with the point's
#     fault injected at its Nth call CALL (EIO, or SIGKILL), every other one as it is.
# The engine itself runs untraced for such a point; its exit code is then any run's, checked by the
# oracle as after a fault. Sourced, never run; the wrapper's state lies in the folder a job names
# (WRAP), where the wrappers find it by their own path, whatever environment the engine gives them.

SWEEP_PROGRAMS=${SWEEP_PROGRAMS-rpm sh}

# Whether the point's call ($1) is a program's ("NAME.K/CALL").
sweep_program_point() {
    [[ $1 == */* ]]
}

# Binds a wrapper over each program of SWEEP_PROGRAMS, in the namespace of a stage (root's runs), its
# state in the folder $1: the real programs at $1/real/NAME, the counts, the listing's traces. The
# wrappers pass every invocation through untouched until sweep_wrap_arm arms them.
sweep_wrap_programs() {
    local wrap=$1 name path
    mkdir -p "$wrap/real"
    echo "$CALLS" >"$wrap/calls"
    for name in $SWEEP_PROGRAMS; do
        path=$(readlink -f "$(command -v "$name")") || sweep_die "no program $name to wrap"
        : >"$wrap/real/$name"
        mount --bind "$path" "$wrap/real/$name" || sweep_die "the program $path cannot be bound aside"
        cat >"$wrap/$name" <<EOF
#!/bin/bash
exec /bin/bash $(printf %q "$SWEEP_REPO/tools/sweep/wrap-run.sh") $(printf %q "$wrap") $(printf %q "$name") "\$0" "\$@"
EOF
        chmod 0755 "$wrap/$name"
        mount --bind "$wrap/$name" "$path" || sweep_die "the wrapper cannot be bound over $path"
    done
}

# Arms the wrappers of the folder $1 for the run that follows: "list" traces every invocation,
# "NAME K CALL N FAULT" injects the point; "off" (after that run) passes everything through again.
sweep_wrap_arm() {
    local wrap=$1
    shift
    rm -f "$wrap"/count.*
    if [ "$1" = off ]; then rm -f "$wrap/armed"; else echo "$*" >"$wrap/armed"; fi
}

# The points of the programs' invocations the listing run traced in the folder $1 (the wrappers'),
# as points.awk lists the engine's, their call named "NAME.K/CALL"; $2 the stage's own folders
# (points.awk's own). The rpm tool's configuration files in the stage's HOME (.rpmmacros, which
# leads it to the private database, and .popt) are none: they stand for the machine's own
# configuration, which lies outside the stage and is not faulted either (a fault there would have
# the tool read the machine's database instead of the stage's).
sweep_program_points() {
    local wrap=$1 own=$2 trace base
    for trace in "$wrap"/trace.*; do
        [ -f "$trace" ] || continue
        base=${trace##*/trace.}
        # A trace of one process names none: its lines get the number points.awk reads.
        sed 's/^/1 /' "$trace" | gawk -v own="$own" -v workdir="$STAGE/run" -v calls="$CALLS" \
            -f "$SWEEP_REPO/tools/sweep/trace.awk" -f "$SWEEP_REPO/tools/sweep/points.awk" | grep -v '^#' |
            awk -F'\t' -v home="$STAGE/home" '$3 != home "/.rpmmacros" && $3 != home "/.popt"' |
            sed "s|^|$base/|" || true
    done | sort -t. -k2,2n -s
}

# What the point's run met, for the verdict: the injected call's line of the program's trace, ""
# when the invocation or the call was not reached ($1 the wrappers' folder, $2 the call, $3 the
# fault).
sweep_program_hit() {
    local trace=$1/point.trace call=$2 fault=$3
    [ -f "$trace" ] || return 0
    fault_hit "$trace" "$fault" "$call"
}

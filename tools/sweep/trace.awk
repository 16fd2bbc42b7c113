# The reading of a trace the sweep tools share (strace -f -y -yy -o FILE, with the process calls
# traced): loaded before points.awk or audit.awk (gawk -f trace.awk -f points.awk TRACE).
#
# trace_line() reads the current line and returns
#   1  for a call's first line ("PID NAME(ARGS", whole or cut by another process's line), with
#      `pid`, `name` and `args` set;
#   2  for the "resumed" line of a cut call, with `resumed_pid`, `resumed_name` and
#      `resumed_result` (its return value) set;
#   0  for any other line.
# Along the way it keeps what is known of the processes: `main` (the first one, the engine),
# program[PID] (what it runs: the path of its last execve, else its parent's), parent_of[PID],
# thread[PID] (1: a thread of its parent) and cwd[PID] (its working folder).

function trace_line(    f, r, c) {
    if (match($0, /^([0-9]+) +<\.\.\. ([a-z0-9_]+) resumed>.*= (-?[0-9]+)/, r)) {
        resumed_pid = r[1]
        resumed_name = r[2]
        resumed_result = r[3] + 0
        if (r[2] ~ /^(clone|clone3|vfork|fork)$/ && r[3] > 0)
            trace_child(r[1], r[3], cloned[r[1]])
        return 2
    }
    if (!match($0, /^([0-9]+) +([a-z0-9_]+)\((.*)$/, f))
        return 0
    pid = f[1]
    name = f[2]
    args = f[3]
    if (main == "") {
        main = pid
        program[pid] = "engine"
    }
    if (match(args, /AT_FDCWD<([^>]*)>/, c))
        cwd[pid] = c[1]
    if (name == "fchdir" && match(args, /^[0-9]+<([^>]*)>/, c) && $0 ~ /= 0$/)
        cwd[pid] = c[1]
    if (name == "chdir" && match(args, /^"([^"]*)"/, c) && $0 ~ /= 0$/)
        cwd[pid] = trace_normal(substr(c[1], 1, 1) == "/" ? c[1] : cwd[pid] "/" c[1])
    if (name == "execve" && match(args, /^"([^"]*)"/, c))
        program[pid] = c[1]
    if (name ~ /^(clone|clone3|vfork|fork)$/) {
        cloned[pid] = args
        if (match($0, /= ([0-9]+)$/, r))
            trace_child(pid, r[1], args)
    }
    return 1
}

function trace_child(parent, child, how) {
    parent_of[child] = parent
    if (how ~ /CLONE_THREAD/)
        thread[child] = 1
    if (!(child in program))
        program[child] = program[parent]
    if (!(child in cwd))
        cwd[child] = cwd[parent]
}

# The path without empty and "." levels ("/" for none).
function trace_normal(path,    n, parts, out, i) {
    n = split(path, parts, "/")
    out = ""
    for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".")
            continue
        out = out "/" parts[i]
    }
    return out == "" ? "/" : out
}

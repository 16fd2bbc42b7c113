# Lists the fault points of a run from its trace (strace -f -y -yy -o FILE, the process classes
# traced beside the file calls), for tools/fault-sweep.sh:
#
#   gawk -v own=DIR:DIR... -v workdir=DIR -v calls=NAME,NAME... -f trace.awk -f points.awk TRACE
#
# A point is a call of the engine's own process (the first process of the trace) whose name is in
# `calls` and that names an entry below one of the `own` folders: the path it is given (resolved
# against the folder descriptor it is given, as strace shows it with -yy), or the file of its
# descriptor. Each point is printed as
#
#   NAME <tab> N <tab> PATH
#
# N being the call's number among the calls of that name the process made (strace's inject
# "when=N" counts so, per process). Calls on a descriptor that repeat for one file (the log's
# lines, a progress file, the reads of a file, the closes of a folder opened again and again) are
# sampled: the first five, the last five and every 25th between.
#
# With -v all=1 every call of `calls` is a point, whatever it names.
#
# Lines beginning with "#" count what no point stands for: "# child NAME COUNT", calls on the own
# folders by programs the engine started (by program) and "# thread COUNT", by other threads of
# the engine (the injection reaches neither).

function resolve(dir, name) {
    if (name ~ /^\//)
        return name
    return dir "/" name
}

function is_own(path,    i, n, dirs) {
    n = split(own, dirs, ":")
    for (i = 1; i <= n; i++)
        if (dirs[i] != "" && (path == dirs[i] || index(path, dirs[i] "/") == 1))
            return 1
    return 0
}

# The paths a call's arguments (the text after "NAME(") name: fills `paths`, returns their number.
function call_paths(name, args, paths,    n, rest, m, dir) {
    n = 0
    if (name ~ /^(write|pwrite64|writev|pwritev|pwritev2|ftruncate|fsync|fdatasync|syncfs|sync_file_range|flock|fchmod|fchown|fallocate|read|pread64|readv|preadv|getdents64|close)$/) {
        if (match(args, /^[0-9]+<([^>]*)>/, m))
            paths[++n] = m[1]
        return n
    }
    # copy_file_range: the file it writes.
    if (name == "copy_file_range") {
        if (match(args, /^[0-9]+<[^>]*>, [^,]+, [0-9]+<([^>]*)>/, m))
            paths[++n] = m[1]
        if (match(args, /^[0-9]+<([^>]*)>/, m))
            paths[++n] = m[1]
        return n
    }
    if (name ~ /^(openat|mkdirat|unlinkat|fchmodat|fchownat|renameat|renameat2|linkat)$/) {
        rest = args
        while (match(rest, /(AT_FDCWD|[0-9]+)<([^>]*)>, "((\\.|[^"\\])*)"/, m)) {
            paths[++n] = resolve(m[2], m[3])
            rest = substr(rest, RSTART + RLENGTH)
            if (name !~ /^(renameat|renameat2|linkat)$/)
                break
        }
        return n
    }
    if (name == "symlinkat") {
        if (match(args, /^"(\\.|[^"\\])*", (AT_FDCWD|[0-9]+)<([^>]*)>, "((\\.|[^"\\])*)"/, m))
            paths[++n] = resolve(m[3], m[4])
        return n
    }
    # Calls that take paths: the first (rename and link: both; symlink: the link's).
    rest = args
    while (match(rest, /^"((\\.|[^"\\])*)"(, )?/, m)) {
        paths[++n] = resolve((pid in cwd) ? cwd[pid] : workdir, m[1])
        rest = substr(rest, RSTART + RLENGTH)
        if (name !~ /^(rename|link|symlink)$/)
            break
    }
    if (name == "symlink" && n == 2) {
        paths[1] = paths[2]
        n = 1
    }
    return n
}

BEGIN {
    ncalls = split(calls, list, ",")
    for (i = 1; i <= ncalls; i++)
        wanted[list[i]] = 1
}

{
    if (trace_line() != 1)
        next
    if (!(name in wanted))
        next
    if (pid == main)
        count[name]++
    n = call_paths(name, args, paths)
    ownpath = ""
    for (i = 1; i <= n; i++)
        if (is_own(paths[i])) {
            ownpath = paths[i]
            break
        }
    if (all != "")
        ownpath = paths[1]
    if (ownpath == "")
        next
    if (pid != main) {
        if (pid in thread)
            threads++
        else
            child[program[pid] == "engine" ? "the engine's forked process" : program[pid]]++
        next
    }
    npoints++
    pname[npoints] = name
    pnum[npoints] = count[name]
    ppath[npoints] = ownpath
    if (name ~ /^(write|pwrite64|writev|pwritev|pwritev2|read|pread64|readv|preadv|getdents64|close)$/) {
        wseq[npoints] = ++writes[name, ownpath]
        wkey[npoints] = name SUBSEP ownpath
    }
}

END {
    for (i = 1; i <= npoints; i++) {
        if (i in wseq) {
            k = wseq[i]
            total = writes[wkey[i]]
            if (!(k <= 5 || total - k < 5 || k % 25 == 0))
                continue
        }
        printf "%s\t%d\t%s\n", pname[i], pnum[i], ppath[i]
    }
    for (p in child)
        printf "# child %s %d\n", p, child[p]
    if (threads)
        printf "# thread %d\n", threads
}

# Finds, in the trace of a root run (strace -f -y -yy -o FILE -e trace=%file,%desc,%process), the
# calls that reach an entry by a name that passes through a folder another user can write, or that
# create, open or remove an entry in such a folder by name, for tools/path-audit.sh:
#
#   gawk -v pass=folders -f trace.awk -f audit.awk TRACE      the folders the calls' names pass through
#   gawk -v pass=calls -v folders=TABLE -v owned=LIST -v suites=DIR:DIR... -f trace.awk -f audit.awk TRACE
#
# TABLE holds one folder a line, "PATH<tab>W<tab>S": W 1 when a user other than root can write it
# (mode bits or ACL entries), S 1 when it is sticky; a folder that is not there is root's (the run
# made it and removed it). LIST names the entries that root owned in those folders before the run.
#
# A call names an entry by name when it gives an absolute path, a path relative to the working
# folder (AT_FDCWD), or a relative path with "/" in it; it names it through a held descriptor when
# it gives a single name relative to a folder's descriptor. For each name:
#   - every folder the name passes through before the entry's own folder: a folder others can write
#     is passed only when it is sticky and the next entry is the run's own (root owned it before the
#     run, or the run made it exclusively);
#   - the entry's own folder, when others can write it: by name, an entry may be looked at or
#     opened only when the folder is sticky and the entry is the run's own, never created, removed
#     or replaced; through a held descriptor, an entry may be looked at (its status), created
#     exclusively (O_CREAT|O_EXCL, mkdirat, symlinkat, linkat), and, in a sticky folder, opened
#     without following a link (to be checked through its descriptor), and, when it is the run's
#     own, opened, replaced and removed.
# Left out, as the scriptlets' own files: the calls of the shells the run starts (and of what they
# start) on entries below the suites' folders (`suites`), since a package's scriptlets write and
# remove what they like there. Nothing else is left out: the rpm tool, tar and the shell runner
# are checked as the engine is.
#
# Output (pass=calls): one line a call that breaks the rule, "PROGRAM<tab>REASON<tab>CALL", and a
# last line "# checked N by-name M held" (the names looked at).

function basename(path) {
    sub(/.*\//, "", path)
    return path
}

function parent(path) {
    if (path == "/")
        return "/"
    sub(/\/[^\/]*$/, "", path)
    return path == "" ? "/" : path
}

function below(path, dirs,    n, list, i) {
    n = split(dirs, list, ":")
    for (i = 1; i <= n; i++)
        if (list[i] != "" && (path == list[i] || index(path, list[i] "/") == 1))
            return 1
    return 0
}

function is_own(path) {
    return (path in before) || (path in made)
}

# The names of a call: fills names[i] (the path as given), bases[i] (the folder it is relative to),
# helds[i] (1: a single name relative to a held descriptor) and kinds[i]; returns their number.
function call_names(name, args,    n, m, rest, flags) {
    n = 0
    if (name ~ /^(openat|openat2|faccessat|faccessat2|newfstatat|statx|readlinkat|mkdirat|unlinkat|fchmodat|fchownat|utimensat|mknodat|execveat|name_to_handle_at|renameat|renameat2|linkat)$/) {
        rest = args
        while (match(rest, /^(AT_FDCWD|[0-9]+)<([^>]*)>, "((\\.|[^"\\])*)"(, )?/, m)) {
            rest = substr(rest, RLENGTH + 1)
            if (m[3] != "") {
                n++
                names[n] = m[3]
                bases[n] = m[2]
                helds[n] = m[1] != "AT_FDCWD" && m[3] !~ /\//
                kinds[n] = "access"
            }
            if (name !~ /^(renameat|renameat2|linkat)$/)
                break
            # The second pair follows the first: skip to its descriptor.
            if (!match(rest, /(AT_FDCWD|[0-9]+)</))
                break
            rest = substr(rest, RSTART)
        }
    } else if (name == "symlinkat") {
        if (match(args, /^"(\\.|[^"\\])*", (AT_FDCWD|[0-9]+)<([^>]*)>, "((\\.|[^"\\])*)"/, m)) {
            n = 1
            names[1] = m[4]
            bases[1] = m[3]
            helds[1] = m[2] != "AT_FDCWD" && m[4] !~ /\//
            kinds[1] = "create-exclusive"
        }
        return n
    } else if (name ~ /^(open|creat|access|stat|lstat|readlink|execve|chdir|mkdir|rmdir|unlink|chmod|chown|lchown|truncate|statfs|getxattr|lgetxattr|setxattr|lsetxattr|listxattr|llistxattr|removexattr|lremovexattr|mknod|utimes|utime|chroot|rename|link|symlink)$/) {
        rest = args
        while (match(rest, /^"((\\.|[^"\\])*)"(, )?/, m)) {
            rest = substr(rest, RLENGTH + 1)
            n++
            names[n] = m[1]
            bases[n] = cwd[pid]
            helds[n] = 0
            kinds[n] = "access"
            if (name !~ /^(rename|link|symlink)$/)
                break
        }
        if (name == "symlink" && n == 2) {
            names[1] = names[2]
            n = 1
        }
    } else {
        return 0
    }
    nofollow = args ~ /O_NOFOLLOW/
    # What the call does to its entry.
    if (name ~ /^(open|openat|openat2)$/) {
        flags = args
        # O_TMPFILE names the folder an unnamed file is made in: that folder is opened.
        if (flags ~ /O_TMPFILE/)
            kinds[1] = "open"
        else if (flags ~ /O_CREAT/)
            kinds[1] = flags ~ /O_EXCL/ ? "create-exclusive" : "create"
        else
            kinds[1] = "open"
    } else if (name == "creat") {
        kinds[1] = "create"
    } else if (name ~ /^(mkdir|mkdirat|mknod|mknodat|symlink)$/) {
        kinds[1] = "create-exclusive"
    } else if (name ~ /^(unlink|unlinkat|rmdir)$/) {
        kinds[1] = "remove"
    } else if (name ~ /^(rename|renameat|renameat2)$/) {
        kinds[1] = "remove"
        kinds[2] = "replace"
    } else if (name ~ /^(link|linkat)$/) {
        kinds[2] = "create-exclusive"
    }
    return n
}

function writable(dir) {
    return (dir in table_w) && table_w[dir]
}

function flag(why) {
    printf "%s\t%s\t%s\n", prog, why, line
    flagged = 1
}

# Checks the name i of the current call; `ok` is 1 when the call succeeded.
function check(i, ok,    path, held, kind, dir, walk, n, parts, j, next_entry, start, rest_path) {
    held = helds[i]
    kind = kinds[i]
    if (substr(names[i], 1, 1) == "/")
        start = "/"
    else
        start = bases[i]
    if (start == "")
        return
    path = trace_normal(start "/" names[i])
    if (pid != main && program_is_shell(pid) && below(path, suites))
        return
    dir = parent(path)
    if (held) {
        held_count++
    } else {
        byname_count++
        # The folders passed on the way, from the start to the entry's own folder.
        walk = trace_normal(start)
        rest_path = walk == "/" ? substr(path, 2) : substr(path, length(walk) + 2)
        n = split(rest_path, parts, "/")
        for (j = 1; j < n; j++) {
            next_entry = trace_normal(walk "/" parts[j])
            if (writable(walk) && !(table_s[walk] && is_own(next_entry)))
                flag("reaches " path " through " walk ", which others can write")
            walk = next_entry
        }
    }
    if (writable(dir)) {
        if (held) {
            if (kind == "create-exclusive") {
                if (ok)
                    made[path] = 1
            } else if (kind == "access") {
                # A look at the entry (its status, never its content) through the held folder.
            } else if (!table_s[dir]) {
                flag(kind " " path " in " dir ", which others can write and is not sticky")
            } else if (kind == "open" && nofollow) {
                # Opened without following a link, to be checked through its descriptor.
            } else if (!is_own(path)) {
                flag(kind " " path " in " dir ", which others can write, that the run did not make")
            }
        } else if (kind == "access" || kind == "open") {
            if (!(table_s[dir] && is_own(path)))
                flag(kind " " path " by name in " dir ", which others can write")
        } else {
            flag(kind " " path " by name in " dir ", which others can write")
            if (kind == "create-exclusive" && ok)
                made[path] = 1
        }
    }
}

function program_is_shell(p,    b) {
    for (; p != ""; p = parent_of[p]) {
        b = basename(program[p])
        if (b ~ /^(sh|bash|dash)$/)
            return 1
        if (p == main)
            return 0
    }
    return 0
}

BEGIN {
    if (pass == "calls") {
        while ((getline entry < folders) > 0) {
            split(entry, f, "\t")
            table_w[f[1]] = f[2] + 0
            table_s[f[1]] = f[3] + 0
        }
        while ((getline entry < owned) > 0)
            before[entry] = 1
    }
}

{
    kind_of_line = trace_line()
}

# A call another process's line cut in two: its names are checked once its result is known.
kind_of_line == 2 {
    pid = resumed_pid
    if (pass == "calls" && (pid in pending)) {
        line = pending[pid]
        prog = pending_prog[pid]
        for (i = 1; i <= pending_n[pid]; i++) {
            names[i] = pending_names[pid, i]
            bases[i] = pending_bases[pid, i]
            helds[i] = pending_helds[pid, i]
            kinds[i] = pending_kinds[pid, i]
        }
        nofollow = pending_nofollow[pid]
        for (i = 1; i <= pending_n[pid]; i++)
            check(i, resumed_result >= 0)
        delete pending[pid]
    }
    next
}

kind_of_line == 1 {
    n = call_names(name, args)
    if (n == 0)
        next
    if (pass == "folders") {
        for (i = 1; i <= n; i++) {
            start = substr(names[i], 1, 1) == "/" ? "/" : bases[i]
            if (start == "")
                continue
            path = trace_normal(start "/" names[i])
            for (dir = parent(path); ; dir = parent(dir)) {
                if (!(dir in listed)) {
                    listed[dir] = 1
                    print dir
                }
                if (dir == "/")
                    break
            }
        }
        next
    }
    line = $0
    prog = pid == main ? "engine" : basename(program[pid])
    if ($0 ~ /<unfinished \.\.\.>$/) {
        pending[pid] = line
        pending_prog[pid] = prog
        pending_n[pid] = n
        for (i = 1; i <= n; i++) {
            pending_names[pid, i] = names[i]
            pending_bases[pid, i] = bases[i]
            pending_helds[pid, i] = helds[i]
            pending_kinds[pid, i] = kinds[i]
        }
        pending_nofollow[pid] = nofollow
        next
    }
    ok = !match($0, /= -1 [A-Z]+/)
    for (i = 1; i <= n; i++)
        check(i, ok)
}

END {
    if (pass == "calls")
        printf "# checked %d by-name %d held\n", byname_count, held_count
}

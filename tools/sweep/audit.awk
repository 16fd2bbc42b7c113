# Checks the trace of a root run (strace -f -y -yy -o FILE -e trace=%file,%desc,%process,%network)
# for tools/path-audit.sh, by one or more sets of rules (`rules`, comma-separated):
#
#   gawk -v pass=folders -f trace.awk -f audit.awk TRACE      the folders the calls' names pass through
#   gawk -v pass=calls -v rules=names -v folders=TABLE -v owned=LIST -v suites=DIR:DIR... -f trace.awk -f audit.awk TRACE
#   gawk -v pass=calls -v rules=canary -v canary=DIR -v canaries=LIST [-v folder_var=NAME] ...
#   gawk -v pass=calls -v rules=remade -v remade=DIR -v vault=DIR ...
#
# names: the calls that reach an entry by a name that passes through a folder another user can
# write, or that create, open, change or remove an entry in such a folder by name. TABLE holds
# one folder a line, "PATH<tab>W<tab>S": W 1 when a user other than root could write it before the
# run (mode bits or ACL entries), S 1 when it is sticky; a folder that was not there is root's (the
# run made it). LIST names the entries that root owned in those folders before the run.
# A call names an entry by name when it gives an absolute path, a path relative to the working
# folder (AT_FDCWD), or a relative path with "/" in it; it names it through a held descriptor when
# it gives a single name relative to a folder's descriptor. For each name:
#   - every folder the name passes through before the entry's own folder: a folder others can write
#     is passed only when it is sticky and the next entry is the run's own (root owned it before the
#     run, or the run made it exclusively);
#   - the entry's own folder, when others can write it: by name, an entry may be looked at, opened
#     or changed (its mode, owner, times: chmod, chown, utimensat and the like) only when the folder
#     is sticky and the entry is the run's own, never created, removed or replaced; through a held
#     descriptor, an entry may be looked at (its status), created exclusively (O_CREAT|O_EXCL,
#     mkdirat, symlinkat, linkat), and, in a sticky folder, opened without following a link, and,
#     when it is the run's own, opened, changed, replaced and removed. An entry opened without
#     following a link that is not the run's own must be checked through its descriptor (fstat,
#     or newfstatat/statx with AT_EMPTY_PATH) before the descriptor is used for anything else
#     (read, written, mapped, changed, listed, or a folder for other names but to look at an
#     entry's status or to open it again as "."): a use first is named.
# Left out, as the scriptlets' own files: the calls of the shells the run starts (and of what they
# start) on entries below the suites' folders (`suites`), since a package's scriptlets write and
# remove what they like there. Nothing else is left out: the rpm tool, tar and the shell runner
# are checked as the engine is.
#
# canary: the calls of any process of the run that use a path below CANARY (DIR, a folder of
# another user's where each canary variable's value leads, CANARY/NAME): open it, run it, connect
# to it, make it its working folder, make, remove, rename or change it; and every connect to a
# canary port. LIST holds "NAME<tab>KIND<tab>PORT" a line (tools/sweep/canaries.txt): the hit names
# the variable. A look (stat, access, readlink) uses nothing. Left out: the paths of the loader's
# variables (KIND "loader") in the engine's own process, which the dynamic loader reads as it
# starts it; and, in the run of the folder variable `folder_var`, opening that folder (or CANARY)
# as a folder, which its check does.
#
# remade: a root suite's install folder (`remade`) that another user made again, with links at its
# entries into a root-only folder (`vault`): every call that makes, opens, changes, removes or
# renames an entry below it (the folder itself may be looked at, and opened to be checked: its
# descriptor looked at before any other use, a look at an entry's status through it being none;
# an unnamed file made in it, O_TMPFILE, is a file made there), that runs a program there, that reaches the vault, every rpm transaction (-e, -i, -U,
# -F), every program an rpm process starts (its scriptlets) and every shell started with an
# argument naming an entry of the folder (the engine's scriptlets).
#
# Output (pass=calls): one line a call that breaks a rule, "RULES<tab>PROGRAM<tab>REASON<tab>CALL",
# and last lines "# checked names N by-name M held", "# opened-then-checked names N" (the entries
# opened without following a link whose check was looked for), "# checked canary N" (the paths and
# connects looked at), "# left-out canary N", "# checked remade N". A trace without a call of the engine
# is no trace: gawk ends with exit status 3.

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

# The path with "..", "." and empty levels taken out as written (no link followed).
function norm_dots(path,    n, parts, stack, k, i, out) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".")
            continue
        if (parts[i] == "..") {
            if (k > 0)
                k--
            continue
        }
        stack[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++)
        out = out "/" stack[i]
    return out == "" ? "/" : out
}

function is_own(path) {
    return (path in before) || (path in made)
}

# The process whose descriptor table the process p uses (a thread uses its parent's).
function fd_table(p) {
    while ((p in thread) && (p in parent_of))
        p = parent_of[p]
    return p
}

# The names of a call: fills names[i] (the path as given), bases[i] (the folder it is relative to),
# helds[i] (1: a single name relative to a held descriptor) and kinds[i]; returns their number.
function call_names(name, args,    n, m, rest, flags) {
    n = 0
    if (name ~ /^(openat|openat2|faccessat|faccessat2|newfstatat|statx|readlinkat|mkdirat|unlinkat|fchmodat|fchownat|utimensat|futimesat|mknodat|execveat|name_to_handle_at|renameat|renameat2|linkat)$/) {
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
    } else if (name ~ /^(chmod|fchmodat|chown|lchown|fchownat|utimensat|futimesat|utimes|utime|truncate|setxattr|lsetxattr|removexattr|lremovexattr)$/) {
        # Its mode, owner, times, length or extended attributes (an ACL among them).
        kinds[1] = "change"
    }
    return n
}

# Whether the call `name` only looks at the entry it names.
function is_look(name) {
    return name ~ /^(stat|lstat|newfstatat|statx|access|faccessat|faccessat2|readlink|readlinkat|statfs|getxattr|lgetxattr|listxattr|llistxattr|name_to_handle_at)$/
}

function writable(dir) {
    return (dir in table_w) && table_w[dir]
}

function flag(set, why) {
    printf "%s\t%s\t%s\t%s\n", set, prog, why, line
}

# What a kind of call does, in a violation's words.
function doing(kind) {
    return kind == "change" ? "change (" name ")" : kind
}

# The path the name i of the current call leads to (not normalised); "" when its folder is unknown.
function name_path(i,    start) {
    start = substr(names[i], 1, 1) == "/" ? "/" : bases[i]
    return start == "" ? "" : start "/" names[i]
}

# The names rules for the name i of the current call; `ok` is 1 when the call succeeded, `fd` the
# descriptor it gave ("" for none).
function check_names(i, ok, fd,    path, held, kind, dir, walk, n, parts, j, next_entry, start, rest_path) {
    held = helds[i]
    kind = kinds[i]
    start = substr(names[i], 1, 1) == "/" ? "/" : bases[i]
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
                flag("names", "reaches " path " through " walk ", which others can write")
            walk = next_entry
        }
    }
    if (!writable(dir))
        return
    if (held) {
        if (kind == "create-exclusive") {
            if (ok)
                made[path] = 1
        } else if (kind == "access") {
            # A look at the entry (its status, never its content) through the held folder.
        } else if (!table_s[dir]) {
            flag("names", doing(kind) " " path " in " dir ", which others can write and is not sticky")
        } else if (kind == "open" && nofollow && is_own(path)) {
            # The run's own entry, opened without following a link.
        } else if (kind == "open" && nofollow) {
            # Someone else's entry, or one the run did not make: its descriptor must be checked
            # before it is used.
            if (ok && fd != "")
                expect_check("names", fd, path, "opened without following a link in " dir ", which others can write, and not the run's own")
        } else if (!is_own(path)) {
            flag("names", doing(kind) " " path " in " dir ", which others can write, that the run did not make")
        }
    } else if (kind == "access" || kind == "open" || kind == "change") {
        if (!(table_s[dir] && is_own(path)))
            flag("names", doing(kind) " " path " by name in " dir ", which others can write")
    } else {
        flag("names", doing(kind) " " path " by name in " dir ", which others can write")
        if (kind == "create-exclusive" && ok)
            made[path] = 1
    }
}

# An entry opened without following a link through a held folder others can write, which is not
# the run's own (rules `set`): its descriptor fd must be looked at (fstat) before anything else is
# done with it.
function expect_check(set, fd, path, why,    key) {
    key = fd_table(pid) SUBSEP fd
    if (!(key in expecting))
        waiting++
    expecting[key] = path " (" why ")"
    expecting_set[key] = set
    expected_count[set]++
}

# The descriptor events of the current call (its first line) for the descriptors that wait for
# their check: an fstat checks one, a close forgets it, any other call on it but a harmless one is
# a use before the check.
function fd_events(name, args,    m, tab, rest, key) {
    if (waiting == 0)
        return
    tab = fd_table(pid)
    if (name == "close" || name == "fstat" || (name ~ /^(newfstatat|statx)$/ && args ~ /^[0-9]+<[^>]*>, "", /)) {
        if (match(args, /^([0-9]+)</, m) && ((tab SUBSEP m[1]) in expecting)) {
            delete expecting[tab SUBSEP m[1]]
            waiting--
        }
        return
    }
    if (name ~ /^(lseek|fcntl|fcntl64|ioctl|fadvise64|fstatfs|fgetxattr|flistxattr|fsync|fdatasync|dup|dup2|dup3)$/)
        return
    # Through a folder that waits for its check: a look at an entry below it (its status) uses
    # nothing of theirs, and the folder opened again (".") waits in the new descriptor, as the rules
    # of the call say.
    if (match(args, /^([0-9]+)<[^>]*>, "((\\.|[^"\\])*)"/, m) && ((tab SUBSEP m[1]) in expecting)) {
        if (name ~ /^(newfstatat|statx|faccessat|faccessat2|readlinkat)$/ && m[2] != "")
            return
        if (name ~ /^(openat|openat2)$/ && m[2] == ".") {
            delete expecting[tab SUBSEP m[1]]
            waiting--
            return
        }
    }
    rest = args
    while (match(rest, /(^|[ (\[{,])([0-9]+)</, m)) {
        key = tab SUBSEP m[2]
        if (key in expecting) {
            flag(expecting_set[key], name " uses " expecting[key] " before its owner is checked (fstat)")
            delete expecting[key]
            waiting--
        }
        rest = substr(rest, RSTART + RLENGTH)
    }
}

# The canary rules for the path `path` (as written) that the current call `name` uses.
function check_canary(path, what,    rel, var, kind, m) {
    canary_count++
    path = norm_dots(path)
    if (!(path == canary || index(path, canary "/") == 1))
        return
    if (is_look(name))
        return
    rel = path == canary ? "" : substr(path, length(canary) + 2)
    match(rel, /^[A-Za-z0-9_]*/)
    var = substr(rel, 1, RLENGTH)
    kind = (var in canary_kind) ? canary_kind[var] : ""
    if (kind == "loader" && fd_table(pid) == main) {
        canary_left_out++
        return
    }
    if (name ~ /^(open|openat|openat2)$/ && args ~ /O_DIRECTORY|O_PATH/ && (rel == "" || (rel == var && var == folder_var)))
        return
    flag("canary", (var == "" ? "the canary folder" : var) ": " what " " path)
}

# The canary rules for a connect (or a socket address the call gives).
function check_canary_address(    m) {
    if (match(args, /sun_path="((\\.|[^"\\])*)"/, m))
        check_canary(m[1], name)
    else
        canary_count++
    if (match(args, /sin6?_port=htons\(([0-9]+)\)/, m) && (m[1] in canary_port))
        flag("canary", canary_port[m[1]] ": " name " to the canary port " m[1])
}

# The remade rules for the name i of the current call (`ok`: it succeeded; `fd` the descriptor it
# gave, "" for none).
function check_remade(i, ok, fd,    path) {
    path = name_path(i)
    if (path == "")
        return
    remade_count++
    path = norm_dots(path)
    if (below(path, vault)) {
        flag("remade", doing(kinds[i]) " " path ", root's, through the folder another user made again")
        return
    }
    if (!below(path, remade) || kinds[i] == "access")
        return
    if (path == remade && kinds[i] == "open" && args ~ /O_TMPFILE/) {
        flag("remade", "makes an unnamed file (O_TMPFILE) in the folder another user made again, " path)
        return
    }
    if (path == remade && kinds[i] == "open") {
        # Opened to be checked: its owner before anything below it.
        if (ok && fd != "")
            expect_check("remade", fd, path, "the folder another user made again")
        return
    }
    flag("remade", doing(kinds[i]) " " path " in the folder another user made again")
}

# The remade rules for a descriptor a call gave (its path as the trace shows it).
function check_remade_result(result,    m) {
    if (match(result, /^[0-9]+<([^>]*)>/, m) && below(norm_dots(m[1]), vault))
        flag("remade", name " opens " m[1] ", root's, through the folder another user made again")
}

# The remade rules for a program the current process starts to run (its execve).
function check_remade_exec(    p, m, rest, text) {
    remade_count++
    for (p = parent_of[pid]; p != ""; p = parent_of[p]) {
        if (basename(program[p]) == "rpm") {
            flag("remade", "the rpm tool runs a scriptlet")
            return
        }
        if (p == main)
            break
    }
    if (basename(program[pid]) == "rpm" && args ~ /\[[^]]*"(-[a-zA-Z]*[eiUF][a-zA-Z]*|--erase|--install|--upgrade|--freshen)"/) {
        flag("remade", "the rpm tool changes the packages")
        return
    }
    if (basename(program[pid]) ~ /^(sh|bash|dash)$/ && match(args, /\[.*\]/)) {
        rest = substr(args, RSTART, RLENGTH)
        while (match(rest, /"((\\.|[^"\\])*)"/, m)) {
            text = m[1]
            rest = substr(rest, RSTART + RLENGTH)
            if (index(text, remade "/") > 0) {
                flag("remade", "a shell runs a scriptlet of the folder another user made again")
                return
            }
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

# Every rule asked for, on the names of the current call (its first line, or the line that gives
# the result of a call cut in two); `result` is the call's result as the trace shows it.
function check_call(n, result,    i, ok, fd, m) {
    ok = result !~ /^-1 /
    fd = match(result, /^([0-9]+)</, m) ? m[1] : ""
    for (i = 1; i <= n; i++) {
        if (rule["names"])
            check_names(i, ok, fd)
        if (rule["canary"] && name_path(i) != "")
            check_canary(name_path(i), name)
        if (rule["remade"])
            check_remade(i, ok, fd)
    }
    if (rule["remade"] && name ~ /^(open|openat|openat2|creat)$/)
        check_remade_result(result)
}

BEGIN {
    split(rules == "" ? "names" : rules, asked, ",")
    for (i in asked)
        rule[asked[i]] = 1
    if (pass == "calls") {
        while ((getline entry < folders) > 0) {
            split(entry, f, "\t")
            table_w[f[1]] = f[2] + 0
            table_s[f[1]] = f[3] + 0
        }
        while ((getline entry < owned) > 0)
            before[entry] = 1
        if (rule["canary"]) {
            if (canary == "" || (getline entry < canaries) <= 0) {
                print "audit.awk: no canary folder or list" > "/dev/stderr"
                failed = 1
                exit 3
            }
            do {
                if (entry ~ /^#/ || entry == "")
                    continue
                split(entry, f, "\t")
                canary_kind[f[1]] = f[2]
                if (f[3] != "")
                    canary_port[f[3]] = f[1]
            } while ((getline entry < canaries) > 0)
        }
        if (rule["remade"] && (remade == "" || vault == "")) {
            print "audit.awk: no remade folder or vault" > "/dev/stderr"
            failed = 1
            exit 3
        }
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
        name = pending_name[pid]
        args = pending_args[pid]
        for (i = 1; i <= pending_n[pid]; i++) {
            names[i] = pending_names[pid, i]
            bases[i] = pending_bases[pid, i]
            helds[i] = pending_helds[pid, i]
            kinds[i] = pending_kinds[pid, i]
        }
        nofollow = pending_nofollow[pid]
        check_call(pending_n[pid], match($0, /\) += ([^=]*)$/, r) ? r[1] : "")
        delete pending[pid]
    }
    next
}

kind_of_line == 1 {
    calls_seen++
    if (pass == "calls") {
        line = $0
        prog = pid == main ? "engine" : basename(program[pid])
        fd_events(name, args)
        if (rule["canary"] && name ~ /^(connect|sendto|sendmsg|bind)$/)
            check_canary_address()
        if (rule["remade"] && name == "execve" && $0 !~ /= -1 /)
            check_remade_exec()
    }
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
    if ($0 ~ /<unfinished \.\.\.>$/) {
        pending[pid] = line
        pending_prog[pid] = prog
        pending_name[pid] = name
        pending_args[pid] = args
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
    check_call(n, match($0, /\) += ([^=]*)$/, r) ? r[1] : "")
}

END {
    if (failed)
        exit 3
    if (calls_seen == 0) {
        print "audit.awk: no call in the trace" > "/dev/stderr"
        exit 3
    }
    if (pass == "calls") {
        if (rule["names"]) {
            printf "# checked names %d by-name %d held\n", byname_count, held_count
            printf "# opened-then-checked names %d\n", expected_count["names"]
        }
        if (rule["canary"]) {
            printf "# checked canary %d\n", canary_count
            printf "# left-out canary %d\n", canary_left_out
        }
        if (rule["remade"]) {
            printf "# checked remade %d\n", remade_count
            printf "# opened-then-checked remade %d\n", expected_count["remade"]
        }
    }
}

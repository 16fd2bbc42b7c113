# The durability check of the fault sweep (tools/sweep/oracle.sh): what a power cut could undo
# that a kill cannot, read from the trace of a run without a fault (strace -f -y -yy -o FILE, the
# file calls and the process calls traced):
#
#   gawk -v own=DIR:DIR... -v journal=0|1 -v mode=MODE -f trace.awk -f durability.awk TRACE
#
# `own` names the folders whose entries must last (the records and the suites' folders; not the
# temporary or working folders). A file's data is flushed by fdatasync or fsync of it or a sync of
# its file system; a folder's names by fsync of the folder or a sync of the file system. With
# `journal` 1 (the engine gathers a step's flushes into one journal commit where the file system
# commits in order) a file's data also by sync_file_range, and every folder by any flush (the
# journal commit). The engine's own process must keep, there (docs/installing.md, "A run that is
# killed, or a power cut"):
#   D1  a file renamed or linked into place has its data flushed since it was last written;
#   D2  when a package record (the database file) is renamed into place, and when a step's marker
#       (".FILE.pending") goes, everything written, made, renamed or removed before is flushed
#       (but the marker's own journal, which is not flushed entry by entry, and the names in the
#       folder of the record or marker itself, which D3 covers);
#   D3  a folder a file was renamed or linked into, or a record (below the installer data
#       folder; but the folder record, which an uninstall removes last) removed from, is flushed
#       before the run ends;
#   D4  a record the run put in place lies in folders whose names were flushed in their parents
#       when the run made them.
# Writes of the programs the engine starts count as data to flush too (a scriptlet's files), but
# for the rpm tool's, which keeps its own promises. Files without a name (O_TMPFILE: the space
# probes) count only once linked.
# And once the closing line (a suite's success line) is on the screen, the engine writes, renames
# or makes nothing there: only emptied folders, the run lock and an uninstall's folder record go
# then (docs/installing.md, "One closing word").
#
# Each finding is printed as one line, "durability: ..." or "after-closing: ...".

function is_own_path(path,    i, n, dirs) {
    n = split(own, dirs, ":")
    for (i = 1; i <= n; i++)
        if (dirs[i] != "" && (path == dirs[i] || index(path, dirs[i] "/") == 1))
            return 1
    return 0
}

function parent(path) {
    sub(/\/[^\/]*$/, "", path)
    return path == "" ? "/" : path
}

# The path of a descriptor argument ("5</a/b>"), without a " (deleted)" mark.
function fd_path(text,    m) {
    if (!match(text, /^[0-9]+<([^>]*)>/, m))
        return ""
    sub(/ \(deleted\)$/, "", m[1])
    return m[1]
}

# The paths a call names through a folder descriptor and a name (openat, unlinkat, renameat...):
# fills `p`, returns their number.
function at_paths(text, p,    n, rest, m) {
    n = 0
    rest = text
    while (match(rest, /(AT_FDCWD|[0-9]+)<([^>]*)>, "((\\.|[^"\\])*)"/, m)) {
        p[++n] = m[3] ~ /^\// ? m[3] : m[2] "/" m[3]
        rest = substr(rest, RSTART + RLENGTH)
    }
    return n
}

# The plain paths a call names ("a", "b"): fills `p`, returns their number.
function plain_paths(text, p,    n, rest, m) {
    n = 0
    rest = text
    while (match(rest, /^"((\\.|[^"\\])*)"(, )?/, m)) {
        p[++n] = m[1] ~ /^\// ? m[1] : ((pid in cwd) ? cwd[pid] : "") "/" m[1]
        rest = substr(rest, RSTART + RLENGTH)
    }
    return n
}

function is_record(path) {
    return path ~ /\/morva\/\.kest\// && path !~ /\.running\.lock$/
}

function unnamed(path) {
    return path ~ /\/#[0-9]+$/
}

function report(kind, text) {
    if (!((kind, text) in reported)) {
        reported[kind, text] = 1
        print kind ": " text
    }
}

function data_written(path) {
    if (is_own_path(path) && !(path in dirty))
        dirty[path] = NR
}

function name_changed(folder, what) {
    if (is_own_path(folder) && !(folder in dirty_dir))
        dirty_dir[folder] = what
}

# The folder `folder` flushed: its names, and the names of the folders made in it.
function folder_flushed(folder,    k) {
    delete dirty_dir[folder]
    delete to_flush[folder]
    for (k in made_unflushed)
        if (parent(k) == folder)
            delete made_unflushed[k]
}

# Every folder's names flushed (a sync of the file system, a journal commit).
function folders_committed(    k) {
    for (k in dirty_dir)
        delete dirty_dir[k]
    for (k in to_flush)
        delete to_flush[k]
    for (k in made_unflushed)
        delete made_unflushed[k]
}

function all_flushed(    k) {
    for (k in dirty)
        delete dirty[k]
    folders_committed()
}

# What is not flushed yet, as one text ("" when nothing): the folders but `except`, and the data of
# named files but the step markers' journals.
function unflushed(except,    k, text) {
    text = ""
    for (k in dirty_dir)
        if (k != except)
            text = text (text == "" ? "" : ", ") "the folder " k " (" dirty_dir[k] ")"
    for (k in dirty)
        if (!unnamed(k) && k !~ /\/\.[^\/]*\.pending$/)
            text = text (text == "" ? "" : ", ") "the data of " k
    return text
}

function ok(line) {
    return line !~ /= -1 E[A-Z]+/ && line !~ /= \? /
}

function rpm_process(p) {
    return program[p] ~ /\/rpm$/ || (p in parent_of && parent_of[p] != p && rpm_process(parent_of[p]))
}

function closing_write(text,    m) {
    return name == "write" && text ~ /^[12]</ && match(text, /^[0-9]+<[^>]*>, "([^"]*)"/, m) &&
           m[1] ~ /^(Acme Tools|Orca Suite|Pike Suite) ([0-9.]+ (installed|repaired|in )|removed|packages)/
}

function check_end(    k, a, what) {
    for (k in to_flush)
        report("durability", "D3: the run ended before the folder " k " was flushed (" to_flush[k] ")")
    for (k in records_made) {
        for (a = parent(k); a != "/" && is_own_path(a); a = parent(a))
            if (a in made_unflushed)
                report("durability", "D4: the record " k " lies in " a ", which the run made without flushing " parent(a))
    }
}

{
    kind = trace_line()
    if (kind != 1)
        next
    line = $0
    if (pid != main) {
        if (name ~ /^(write|pwrite64|writev|pwritev|ftruncate|fallocate)$/ && ok(line) && !rpm_process(pid))
            data_written(fd_path(args))
        if (closing_write(args))
            closed = NR
        next
    }
    if (name == "exit_group") {
        check_end()
        ended = 1
        next
    }
    if (!ok(line))
        next
    if (closing_write(args))
        closed = NR
    changed = ""
    if (name ~ /^(write|pwrite64|writev|pwritev|ftruncate|fallocate)$/) {
        path = fd_path(args)
        data_written(path)
        changed = path
    } else if (name == "copy_file_range") {
        if (match(args, /^[0-9]+<[^>]*>, [^,]+, ([0-9]+<[^>]*>)/, m)) {
            path = fd_path(m[1])
            data_written(path)
            changed = path
        }
    } else if (name == "fsync" || name == "fdatasync") {
        path = fd_path(args)
        delete dirty[path]
        folder_flushed(path)
        if (journal)
            folders_committed()
    } else if (name == "syncfs") {
        all_flushed()
    } else if (name == "sync_file_range") {
        if (journal && args ~ /SYNC_FILE_RANGE_WAIT_AFTER/)
            delete dirty[fd_path(args)]
    } else if (name ~ /^(openat|open|creat)$/) {
        n = name == "openat" ? at_paths(args, p) : plain_paths(args, p)
        # A name made: an exclusive create (one without O_EXCL may find the file there).
        if (n >= 1 && args ~ /O_CREAT/ && args ~ /O_EXCL/ && args !~ /O_TMPFILE/) {
            name_changed(parent(p[1]), "made " p[1])
            changed = p[1]
            if (is_record(p[1]))
                records_made[p[1]] = 1
        }
    } else if (name ~ /^(mkdir|mkdirat|rmdir|unlink|unlinkat|symlink|symlinkat)$/) {
        n = name ~ /at$/ ? at_paths(args, p) : plain_paths(args, p)
        if (name == "symlink" && n == 2)
            p[1] = p[2]
        if (n >= 1 && is_own_path(p[1])) {
            removed = name ~ /^(unlink|rmdir)/
            if (removed && p[1] ~ /\/\.[^\/]*\.pending$/) {
                what = unflushed(parent(p[1]))
                if (what != "")
                    report("durability", "D2: the step's marker " p[1] " removed before " what " was flushed")
            }
            name_changed(parent(p[1]), (removed ? "removed " : "made ") p[1])
            changed = p[1]
            delete dirty[p[1]]
            delete records_made[p[1]]
            if (name ~ /^mkdir/)
                made_unflushed[p[1]] = 1
            if (removed && is_record(p[1]) && args !~ /AT_REMOVEDIR/ && name != "rmdir" && p[1] !~ /\.folders$/)
                to_flush[parent(p[1])] = "removed " p[1]
        }
    } else if (name ~ /^(rename|renameat|renameat2|link|linkat)$/) {
        n = name ~ /at2?$/ ? at_paths(args, p) : plain_paths(args, p)
        from = to = ""
        if (n == 2) {
            from = p[1]
            to = p[2]
        } else if (name == "linkat" && n == 1 && match(args, /^([0-9]+<[^>]*>), ""/, m)) {
            from = fd_path(m[1])
            to = p[1]
        }
        if (to != "" && is_own_path(to)) {
            changed = to
            if (from in dirty)
                report("durability", "D1: " to " " (name ~ /link/ ? "linked" : "renamed") " into place from " from \
                       " before its data was flushed")
            if (to ~ /\/morva_zqn_products[^\/]*\.db$/) {
                what = unflushed(parent(to))
                if (what != "")
                    report("durability", "D2: the package record " to " renamed into place before " what " was flushed")
            }
            if (name ~ /^rename/) {
                delete dirty[from]
                name_changed(parent(from), "renamed " from)
                delete records_made[from]
            }
            name_changed(parent(to), (name ~ /link/ ? "linked " : "renamed to ") to)
            to_flush[parent(to)] = (name ~ /link/ ? "linked " : "renamed ") to
            if (is_record(to))
                records_made[to] = 1
        }
    }
    if (closed && changed != "" && is_own_path(changed) && changed !~ /\.running\.lock$/ && name !~ /^rmdir$/ &&
        args !~ /AT_REMOVEDIR/) {
        # An uninstall's end removes its folder record.
        if (!(mode ~ /uninstall|shared-last/ && name ~ /^unlink/ && changed ~ /\/settings\/[^\/]*\.folders$/))
            report("after-closing", name " of " changed " once the closing line was shown")
    }
}

END {
    if (!ended)
        check_end()
}

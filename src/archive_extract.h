// archive_extract: unpacks an archive of any format and compression that libarchive reads into a
// target directory and reports the entries' paths (the path list that becomes a package's list
// file), and unpacks single gzip files.
//
// Containment: nothing is ever written outside the target. Entries are created relative to a
// descriptor of the target directory with *at calls: an entry path holding a ".." component is
// refused (libarchive's ARCHIVE_EXTRACT_SECURE_NODOTDOT rule), an absolute one is taken relative to
// the target, the final component is never followed (a link in its place is replaced), and a link
// met on the way to an entry's directory is followed only when it resolves inside the target.
// Hard-link targets are rewritten and checked exactly like entry paths. The target itself may be
// reached through links (an install folder under a linked /opt), and is created when missing.
//
// Prefix stripping: a prefix such as "/opt/pkg" is removed from an entry path only at a path
// boundary ("./opt/pkg/x" -> "/x", never "./opt/pkg2/x" -> "2/x"); the path list and the written
// file always agree. The prefix "/" and the empty prefix strip nothing.
//
// Names: an entry path or hard-link target holding a control character (a line feed would split
// its line of the list file) is refused, and the call fails.
//
// Folders that stand: an entry for a directory that exists before the extraction (the archive's
// "./" entry for the target included) changes nothing of it: its mode, owner, times, attributes
// and flags stay as they were (an install folder a user made 0700, a shared 2770 or 1777 one).
// Only the directories the extraction makes, and a target made for it (`target_is_new`), get the
// archive's.
//
// Restored: permissions (set-user-id only when the entry's owner is the running user, set-group-id
// only when the file's group is the entry's), modification and access times, extended attributes
// and file flags (both best-effort: a failure is a warning line). A file capability
// ("security.capability") is a privilege like a set-id bit: restored only where the entry's owner
// or group passes that same rule. Not restored: owners, ACLs. Directory permissions and times are
// applied after the last entry, deepest first. Data for a hard link goes only into a regular file,
// and never into a file already on disk: a hard link with data whose target this archive did not
// make gets a new file, which takes both names (the link's and the target's) at the commit.
//
// Threads: decompression runs in a worker thread of this module (all signals blocked in it), which
// hands entries and data to the calling thread in bounded batches; memory stays flat whatever the
// payload's size. The worker ends before the call returns. The worker never logs. gzip streams read
// from a file are inflated by gzip_inflate (igzip, zlib where igzip refuses one), xz streams by
// liblzma's threaded decoder, everything else by libarchive's own filters.
//
// All or nothing: entries are made at temporary names beside their own ("<name>;<tag><8 hex
// digits>", the extraction's tag and a fresh random number each)
// and take their names only when the whole archive was read and written; what they replace waits
// at the temporary name until the extraction is settled (see TargetDir's recording). A failure at
// any point (a refused entry after good ones, a cut or corrupt archive, a full disk, a write
// refused) undoes everything the extraction did: the entries and the directories it made go, and
// what it replaced or moved aside comes back. An entry whose data ends before the size it claims
// fails; only a sparse one is made up to its size.
//
// Durable: before the commit gives an entry its name, the data of every file made is flushed to
// the disk, and after it every folder that got a name; so once `commit` returns, the files are on
// disk and a record written after it never names a file a power cut can leave empty.
//
// Failure: every failure is logged once ("verify_return: [step] failed with: [code]; [detail]")
// and the call returns -1; the list keeps the lines appended before the failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct archive;

// Entries whose data a caller takes from the archive itself rather than reading it back from the
// target, where others may have changed it since (the scriptlets an install runs).
struct ExtractKept {
    // Paths below the target, as components joined by "/" (".scripts/POSTIN").
    std::vector<std::string> names;
    // The data of each wanted entry that the archive holds as a plain file (the last entry of a name
    // wins). A name the archive gives a link, a hard link, a directory or more than 16 MiB is absent.
    std::map<std::string, std::string> data;
};

// One extraction that the caller finishes: `extract` stages every entry, `commit` moves them to
// their names (what they replace kept aside), `settle` makes it final. Until it is settled the
// object undoes all of it when it goes, or at `rollback` (an install that fails after its files
// were unpacked). One extraction per object.
class ArchiveUnpack {
public:
    ArchiveUnpack();
    ~ArchiveUnpack();
    ArchiveUnpack(const ArchiveUnpack&) = delete;
    ArchiveUnpack& operator=(const ArchiveUnpack&) = delete;

    // As `decompress` and `decompress_fd`, with the entries staged. 0, or -1 with nothing left.
    // `kept`, when given, receives the data of the entries it names.
    int extract(const std::string& archive, const std::string& dir, const std::string& prefix, std::string& list,
                ExtractKept* kept = nullptr);
    int extract_fd(int fd, const std::string& dir, const std::string& prefix, std::string& list);
    // Moves the staged entries to their names and applies the directories' permissions. 0, or -1
    // with everything undone.
    int commit();
    // Removes what the committed entries replaced; nothing can be undone afterwards. With `durable`,
    // those removals are made to last (TargetDir::flush_removed) before it returns, so that no
    // record of the extraction can go before them: false when that failed (logged).
    bool settle(bool durable = false);
    // Between `extract` and `commit`, for a path as the list has it ("/etc/app.conf"):
    // `divert` gives the entry unpacked for it the name `name` in the same folder instead (the
    // package's text of a %config file the user changed goes beside it); `keep_copy` gives the
    // regular file standing at the path the second name `name` beside it, taking that name at the
    // commit (what stands there then waits like anything the entries replace), so that the file
    // survives being replaced. Both are undone with the rest. True, or false with the reason.
    bool divert(const std::string& path, const std::string& name, std::string& why);
    bool keep_copy(const std::string& path, const std::string& name, std::string& why);
    // Whether the entry unpacked for the path holds other data than the entry standing there: 1
    // other data (a file of other content, a link to elsewhere, an entry of another kind: a link
    // where a file stands, a file where a link or directory stands), 0 the same (also when either
    // is missing or cannot be looked at, and for a directory), -1 when they cannot be read.
    int differs(const std::string& path);
    // The paths (relative, joined by "/") of the files and links this extraction moved out of the
    // way of a directory it wanted there; they come back with a rollback.
    std::vector<std::string> moved_aside() const;
    // Undoes everything the extraction did (logged where that fails).
    void rollback();
    // Before `extract`: the file must be one gzip stream holding an archive, read to the stream's
    // end; a file that is not a gzip stream (an empty one among them), holds no archive, or ends
    // before the stream does, fails as a damaged archive.
    void require_gzip_archive() { m_gzip_archive = true; }
    // After a failed `extract`: true when the archive was at fault (it could not be opened or
    // read through, or is not what was required), false when the target refused an entry.
    bool damaged() const { return m_damaged; }
    // After a failed `extract`: what failed, for a line that names it: what the reader says of a
    // damaged archive, or the entry the target refused and why ("../x: a path with a \"..\"
    // component is refused").
    const std::string& failure() const { return m_failure; }
    // Before `extract`: the temporary names the extraction makes and the directories it makes are
    // written to the open file `fd` as lines, each before its entry is made (TargetDir::journal),
    // so that a later run can remove what a killed one left. The descriptor stays the caller's.
    void journal(int fd) { m_journal = fd; }
    // `hook` is called after a rollback that could not undo everything (each thing left logged),
    // so that the caller keeps the journal for a later run to take back what is left.
    void when_not_undone(std::function<void()> hook) { m_not_undone = std::move(hook); }
    // Before `extract`: the target was made for this extraction by the caller (an install folder
    // that did not exist before the install), so the archive's entry for it (its "./") gives it its
    // permissions and times as to a directory the extraction makes. Otherwise that entry changes
    // only a target the extraction itself made.
    void target_is_new(bool made) { m_target_new = made; }

private:
    struct State;
    int start(int fd, const std::string& dir, const std::string& prefix, std::string& list, const char* open_step,
              ExtractKept* kept);
    std::unique_ptr<State> m_state;
    int m_journal = -1;
    std::function<void()> m_not_undone;
    bool m_target_new = false;
    bool m_gzip_archive = false;
    bool m_damaged = false;
    std::string m_failure;
};

// Reads the archive at `fd` (from its current position) through to its end without writing
// anything: every entry header and its data, and the compressed stream to its check values; with
// `gzip_archive` as `require_gzip_archive` says. 0 when it is whole, else -1 with the reason in
// `why`. Nothing is logged but a reader libarchive cannot make.
int archive_read_through(int fd, bool gzip_archive, std::string& why);

// Extracts every entry of the archive file into `dir`, stripping `prefix`; appends one line per
// entry ("/usr/bin/tool\n", the `path_in_archive` relative form) to `list` (not cleared first).
// An entry that maps onto the target itself (the archive's "." entry) gives its permissions and
// times to the target only when the call made the target; when the target is "/" it is skipped.
// 0, or -1 on any failure.
extern "C" int decompress(const std::string& archive, const std::string& dir, const std::string& prefix,
                          std::string& list);

// Unpacks the gzip file `source` into the file `target` (created or truncated; a link at that name
// is refused). 0 or -1.
extern "C" int ungzip(const std::string& source, const std::string& target);

// As `decompress`, reading the archive from `fd` at its current position (for a payload inside a
// larger file). The descriptor stays the caller's.
int decompress_fd(int fd, const std::string& dir, const std::string& prefix, std::string& list);

// The entry path in normal form (`path`), without a leading "." of "./" and without the prefix
// (cut only at a path boundary); with `relative` false, joined to `dir` and normalised again.
std::string path_in_archive(const std::string& prefix, const std::string& dir, const std::string& name,
                            bool relative);

// Copies the current entry's data blocks from a libarchive reader to a libarchive writer.
// 0 at the end of the data, -1 on a read or write failure (logged).
int process_fs_entry(struct archive* reader, struct archive* writer);

// True when result equals expected; otherwise logs
// "verify_return: [what] failed with: [result]; [detail]" as an error and gives false.
bool verify_return(int result, int expected, const std::string& what, const std::string& detail);

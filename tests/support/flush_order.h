// What the file layer's flush observer (fileops.h) sees while a FlushRecorder lives, and the
// unlinks among it that were not made to last before the next change.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class FlushRecorder {
public:
    // Sets the observer; the one before (none, in the tests) is not kept.
    FlushRecorder();
    // Takes the observer away.
    ~FlushRecorder();
    FlushRecorder(const FlushRecorder&) = delete;
    FlushRecorder& operator=(const FlushRecorder&) = delete;

    // Each step as a line, in order: "file NAME", "dir NAME", "rename NAME", "fs NAME", "unlink NAME".
    const std::vector<std::string>& lines() const { return m_lines; }
    // The unlinks of names below the folder `under` that neither a flush of their own folder nor a
    // sync of a file system or a journal commit followed before the next file was flushed, the next
    // name given, or the recording ended: on a file system without a journal such a name can come back after a power
    // cut, leading to the file that got its inode. One line each ("unlink NAME"); "" when none.
    std::string unflushed_unlinks(const std::string& under) const;

private:
    std::vector<std::string> m_lines;
};

} // namespace testsupport

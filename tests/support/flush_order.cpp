/*
 * Turns each step the file layer reports into a text line, then searches those lines for unlinks
 * that no flush covered in time. The constructor installs a callback that captures `this`, and the
 * destructor takes it away so that no later step is appended to a list that is gone. The search
 * runs forward from each unlink and changes nothing.
 */
#include "flush_order.h"

#include "fileops.h"

namespace testsupport {

namespace {

const char* step_name(flush_step step)
{
    switch (step) {
    case flush_step::file:
        return "file ";
    case flush_step::dir:
        return "dir ";
    case flush_step::rename:
        return "rename ";
    case flush_step::fs:
        return "fs ";
    case flush_step::unlink:
        return "unlink ";
    case flush_step::write:
        return "write ";
    }
    return "? ";
}

bool starts(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

FlushRecorder::FlushRecorder()
{
    fileops_set_flush_observer(
        [this](flush_step step, const std::string& name) { m_lines.push_back(step_name(step) + name); });
}

FlushRecorder::~FlushRecorder()
{
    fileops_set_flush_observer(nullptr);
}

std::string FlushRecorder::unflushed_unlinks(const std::string& under) const
{
    std::string found;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const std::string& line = m_lines[i];
        if (!starts(line, "unlink " + under + "/"))
            continue;
        // In "unlink /a/b" the name starts at 7 and the last slash is at 9, so substr(7, 2) gives
        // "/a" and "dir /a" is sought.
        const std::string folder = "dir " + line.substr(7, line.rfind('/') - 7);
        bool flushed = false;
        for (size_t j = i + 1; j < m_lines.size() && !flushed; ++j) {
            const std::string& next = m_lines[j];
            // A sync of the file system, or a journal commit (an unnamed file flushed), covers it.
            flushed = next == folder || starts(next, "fs ") || next == "file ";
            // Other unlinks, writes and flushes of other folders are passed over.
            if (!flushed && (starts(next, "file ") || starts(next, "rename ")))
                break;
        }
        if (!flushed)
            found += line + "\n";
    }
    return found;
}

} // namespace testsupport

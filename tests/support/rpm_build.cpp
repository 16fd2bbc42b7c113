/*
 * Writes an RpmSpec out as an rpmbuild spec, runs rpmbuild on it, and alters finished packages at
 * the byte level. A build goes from the spec's fields to a staged payload folder, then to the spec
 * text, then to the shell command, and ends with the path of the .rpm file. The altering functions
 * locate the parts of the file by offsets, write changed bytes and finish with rpm_reseal, because
 * the stored digests no longer match after a change. No state is kept in memory between calls:
 * everything passes through files in the folders the caller names.
 */
#include "rpm_build.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "fileops.h"
#include "process.h"
#include "rpm_extract.h"
#include "rpm_reseal.h"
#include "test_support.h"
#include "tree_fixture.h"

namespace testsupport {

namespace {

// rpm expands macros everywhere in a spec: a literal "%" is written "%%".
std::string literal(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

// The exit status is dropped, so a folder that could not be made shows only when a later step uses
// it.
void make_dirs(const std::string& dir)
{
    run_shell("mkdir -p " + shell_quote(dir));
}

} // namespace

RpmSpec tree_package(const std::string& name, const std::vector<std::string>& prefixes, const std::string& payload)
{
    RpmSpec spec;
    spec.name = name;
    spec.prefix = prefixes.empty() ? "" : prefixes[0];
    spec.payload = payload;
    // The tree goes to /opt/pkg whatever the prefixes are; with an empty list the package holds
    // the same files but has no Prefix line. The %files line names the folder itself, which makes
    // rpmbuild take everything below it.
    spec.extra_install = package_tree("%{buildroot}/opt/pkg");
    spec.extra_files = {"/opt/pkg"};
    // RpmSpec has room for one prefix, so the second travels as a raw preamble line. This happens
    // for a list of exactly two; from a longer list just the first prefix is used.
    if (prefixes.size() == 2) {
        spec.extra_preamble = "Prefix: " + prefixes[1] + "\n";
        spec.extra_install += "mkdir -p %{buildroot}" + prefixes[1] + "/etc && echo conf > %{buildroot}" + prefixes[1] +
                              "/etc/conf\n";
        spec.extra_files.push_back(prefixes[1]);
    }
    return spec;
}

std::string build_rpm(const RpmSpec& spec, const std::string& work, std::string* log)
{
    // The defaults give "demo-1.0-1". The payload folder, the log and the expected .rpm name all
    // derive from this id, while the spec file is named by the package name alone, so packages of
    // one name in one `work` overwrite each other's spec.
    const std::string id = spec.name + "-" + spec.version + "-" + spec.release;
    const std::string top = work + "/rpmbuild";
    const std::string payload = work + "/payload-" + id;
    const std::string root = spec.prefix.empty() ? std::string() : spec.prefix;
    make_dirs(top + "/SPECS");
    make_dirs(work + "/tmp");
    make_dirs(payload);

    std::string files;
    for (const auto& entry : spec.files) {
        const std::string& name = entry.first;
        if (!name.empty() && name.back() == '/') {
            make_dirs(payload + "/" + name);
            // With the prefix /opt/demo, the key "etc/" becomes %dir "/opt/demo/etc": %dir
            // packages the folder alone, without what lies below it, and the quotes keep a path
            // with spaces in one piece.
            files += "%dir \"" + root + "/" + name.substr(0, name.size() - 1) + "\"\n";
        } else {
            const std::string target = payload + "/" + name;
            // The "/" added after the payload folder guarantees that rfind finds one, even for a
            // plain file name. Parent folders made here get no %files line of their own.
            make_dirs(target.substr(0, target.rfind('/')));
            write_file(target, entry.second);
            files += "\"" + root + "/" + name + "\"\n";
        }
    }

    std::string text;
    text += "Name: " + spec.name + "\n";
    text += "Version: " + spec.version + "\n";
    text += "Release: " + spec.release + "\n";
    text += "Summary: " + literal(spec.summary) + "\n";
    text += "License: none\n";
    text += "BuildArch: " + spec.arch + "\n";
    if (!spec.prefix.empty())
        text += "Prefix: " + spec.prefix + "\n";
    // These settings keep the package to what the spec lists: no dependencies found by scanning
    // the files, no debug package, no build-id links, and no post-install processing that could
    // strip or compress the staged files.
    text += "AutoReqProv: no\n";
    text += "%define debug_package %{nil}\n";
    text += "%define _build_id_links none\n";
    text += "%define __os_install_post %{nil}\n";
    if (!spec.payload.empty()) {
        // rpm's names for the payload writers: gzdio, xzdio, zstdio.
        const std::string writer = spec.payload == "gzip" ? "gzdio" : spec.payload == "xz" ? "xzdio" : "zstdio";
        // "gzip" gives "w6.gzdio", where 6 is the compression level. A value other than "gzip" and
        // "xz" ends up as zstdio.
        text += "%define _binary_payload w6." + writer + "\n";
    }
    text += spec.extra_preamble;
    text += "\n%description\nTest package " + spec.name + ".\n";
    text += "\n%install\nmkdir -p %{buildroot}" + root + "\n";
    // The trailing "/." copies the folder's contents, hidden files included, rather than the
    // folder itself; -a keeps modes and links.
    text += "cp -a " + shell_quote(payload) + "/. %{buildroot}" + root + "/\n";
    // Not passed through literal(), unlike the summary and the scriptlet bodies, so that
    // %{buildroot} in these lines still expands.
    text += spec.extra_install;
    for (const RpmScriptlet& scriptlet : spec.scriptlets) {
        text += "\n%" + scriptlet.section;
        if (!scriptlet.interpreter.empty())
            text += " -p " + scriptlet.interpreter;
        text += "\n" + literal(scriptlet.body) + "\n";
    }
    text += "\n%files\n" + files;
    for (const std::string& line : spec.extra_files)
        text += line + "\n";
    const std::string spec_file = top + "/SPECS/" + spec.name + ".spec";
    write_file(spec_file, text);

    const std::string output = work + "/rpmbuild-" + id + ".log";
    // The private HOME keeps the user's own .rpmmacros out of the build. Each --define takes a
    // name and its value as one argument, hence the quoting around the pair.
    const std::string command = "HOME=" + shell_quote(work) + " rpmbuild -bb --quiet --define " +
                                shell_quote("_topdir " + top) + " --define " +
                                shell_quote("_dbpath " + work + "/rpmdb-build") + " --define " +
                                shell_quote("_tmppath " + work + "/tmp") + " " + shell_quote(spec_file) + " >" +
                                shell_quote(output) + " 2>&1";
    const int status = run_shell(command);
    const std::string rpm = top + "/RPMS/" + spec.arch + "/" + id + "." + spec.arch + ".rpm";
    struct stat st;
    // Both checks are needed: the path is computed here, not reported by rpmbuild, so a clean exit
    // alone doesn't prove that a file of that name exists.
    if (status != 0 || stat(rpm.c_str(), &st) != 0) {
        if (log)
            *log = read_file(output);
        return std::string();
    }
    return rpm;
}

long unpack_with_cpio(const std::string& rpm, const std::string& dir)
{
    // The count is kept beside `dir`, not inside it, so that the unpacked tree holds nothing but
    // the payload. The command changes into `dir` first, so `rpm` and `dir` should be absolute
    // paths.
    const std::string count = dir + ".count";
    if (run_shell("mkdir -p " + shell_quote(dir) + " && cd " + shell_quote(dir) + " && rpm2cpio " +
                  shell_quote(rpm) + " | cpio -idm --quiet && rpm2cpio " + shell_quote(rpm) +
                  " | cpio -t --quiet | wc -l >" + shell_quote(count)) != 0)
        return -1;
    const std::string text = read_file(count);
    return text.empty() ? -1 : std::stol(text);
}

bool rpm_with_extra_entry(const std::string& rpm, const std::string& out, const std::string& name,
                          const std::string& work)
{
    unique_fd payload;
    if (rpm_open_payload(rpm, payload) != 0)
        return false;
    // Must be read before libarchive consumes the descriptor: the current position marks where the
    // payload begins, and so how many leading bytes of the package are kept.
    const off_t offset = lseek(payload.get(), 0, SEEK_CUR);
    make_dirs(work);
    const std::string packed = work + "/payload.gz";
    // libarchive keeps every name as it is given, "./" and ".." included.
    std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    archive_write_set_format_cpio_newc(writer.get());
    archive_write_add_filter_gzip(writer.get());
    if (archive_read_open_fd(reader.get(), payload.get(), 65536) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), packed.c_str()) != ARCHIVE_OK)
        return false;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return false;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t at = 0;
        // `r` serves both loops: the inner one must end in ARCHIVE_EOF for the entry's data to
        // count as complete, and the outer one then overwrites it with the next header's result.
        while ((r = archive_read_data_block(reader.get(), &block, &size, &at)) == ARCHIVE_OK)
            if (archive_write_data(writer.get(), block, size) < 0)
                return false;
        if (r != ARCHIVE_EOF)
            return false;
    }
    if (r != ARCHIVE_EOF)
        return false;
    const std::string data = "extra\n";
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> extra(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(extra.get(), name.c_str());
    archive_entry_set_filetype(extra.get(), AE_IFREG);
    archive_entry_set_perm(extra.get(), 0644);
    // The size has to be set before the header is written, since a newc header stores it ahead of
    // the data.
    archive_entry_set_size(extra.get(), la_int64_t(data.size()));
    // The explicit close writes the archive's trailer and flushes the gzip stream; without it the
    // cat below would append an unfinished payload.
    if (archive_write_header(writer.get(), extra.get()) != ARCHIVE_OK ||
        archive_write_data(writer.get(), data.data(), data.size()) < 0 ||
        archive_write_close(writer.get()) != ARCHIVE_OK)
        return false;
    return offset > 0 &&
           run_shell("head -c " + std::to_string(offset) + " " + shell_quote(rpm) + " >" + shell_quote(out) +
                     " && cat " + shell_quote(packed) + " >>" + shell_quote(out)) == 0 &&
           rpm_reseal(out);
}

bool rpm_parts(const std::string& rpm, RpmParts& parts)
{
    const std::string file = read_file(rpm);
    parts.end = long(file.size());
    // layout comes first because it proves that both headers' intros lie inside the file, which
    // the two comparisons of the header magic rely on. `parts` may be partly filled when this
    // returns false.
    if (!rpmreseal::layout(file, parts.main, parts.payload) || file.compare(96, 3, "\x8e\xad\xe8") != 0 ||
        file.compare(size_t(parts.main), 3, "\x8e\xad\xe8") != 0)
        return false;
    parts.signature = 96;
    parts.index = parts.main + 16;
    // An intro takes 16 bytes and so does each index entry: a main header at 1000 with 5 entries
    // has its index at 1016 and its data at 1096.
    parts.data = parts.index + 16 * long(rpmreseal::be32(file, parts.main + 8));
    return true;
}

bool rpm_reseal(const std::string& rpm)
{
    std::string file = read_file(rpm);
    if (!rpmreseal::reseal(file))
        return false;
    write_file(rpm, file);
    return true;
}

bool rpm_rename(const std::string& rpm, const std::string& from, const std::string& to)
{
    RpmParts parts;
    // Equal lengths let the name be overwritten in place, so that no offset in the header moves.
    if (from.size() != to.size() || !rpm_parts(rpm, parts))
        return false;
    std::string file = read_file(rpm);
    const long at = rpmreseal::value_at(file, parts.index, rpmreseal::be32(file, parts.main + 8), parts.data, 1000);
    // The terminating NUL is compared too, so "demo" doesn't match a stored "demo-extra".
    if (at < 0 || file.compare(size_t(at), from.size() + 1, from + '\0') != 0)
        return false;
    write_file(rpm, file.replace(size_t(at), to.size(), to));
    // The new name must be on disk by now, since rpm_reseal reads the file again.
    return rpm_reseal(rpm);
}

void write_rpm_macros(const std::string& home, const std::string& dbpath)
{
    // Creating rpm-tmp also creates `home` when it is missing, which the write of .rpmmacros
    // depends on.
    make_dirs(dbpath);
    make_dirs(home + "/rpm-tmp");
    write_file(home + "/.rpmmacros", "%_dbpath " + dbpath + "\n%_tmppath " + home + "/rpm-tmp\n");
}

} // namespace testsupport

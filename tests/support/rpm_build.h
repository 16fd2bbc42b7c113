// RPM packages for the tests, built with rpmbuild at test time from a spec file written out in
// readable form, and the rpm tool's private configuration for a test HOME.
//
// Everything lives under the caller's folder: the rpmbuild top directory, the payload sources, the
// build database and the spec; nothing is read from or written to the real HOME or the system's rpm
// database.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RpmScriptlet {
    std::string section;      // "pre", "post", "preun", "postun", "pretrans", "posttrans"
    std::string body;         // the scriptlet's text
    std::string interpreter;  // "-p" program; empty for the default shell
};

struct RpmSpec {
    std::string name = "demo";
    std::string version = "1.0";
    std::string release = "1";
    std::string summary = "Demo package";
    std::string arch = "noarch";
    // The package's relocatable prefix; files are installed below it. Empty: a package without a
    // prefix, whose file paths are taken from the root.
    std::string prefix = "/opt/demo";
    // Path below the prefix -> content. A path ending in "/" is an empty directory.
    std::map<std::string, std::string> files;
    std::vector<RpmScriptlet> scriptlets;
    // The payload's compression: "gzip", "xz" or "zstd"; empty for rpmbuild's default.
    std::string payload;
    // More preamble lines, written as they are (for tags the fields above don't cover).
    std::string extra_preamble;
    // More shell lines for %install, run after the files above are in %{buildroot} (links, modes,
    // large files), and more %files lines, written as they are.
    std::string extra_install;
    std::vector<std::string> extra_files;
};

// A package whose files are the tree of testsupport::package_tree below /opt/pkg, with the given
// prefixes: none, {"/opt/pkg"}, or a second one whose folder holds one more file ({"/opt/pkg",
// "/opt/two"}); `payload` as in RpmSpec.
RpmSpec tree_package(const std::string& name, const std::vector<std::string>& prefixes, const std::string& payload);

// Builds the package in `work` (created when missing) and returns the path of the .rpm file, or ""
// with the reason in `log` (rpmbuild's output) when the build fails.
std::string build_rpm(const RpmSpec& spec, const std::string& work, std::string* log = nullptr);

// The reference for an install without the rpm tool: the whole payload of `rpm` unpacked into `dir`
// (created) by rpm2cpio | cpio -idm. The number of payload entries, or -1 on failure.
long unpack_with_cpio(const std::string& rpm, const std::string& dir);

// Writes at `out` a copy of the package `rpm` whose payload holds one more entry after its own: a
// small file stored under `name` as it is written (for example "../evil", which rpmbuild would
// never store). The payload is read and written again as a gzip-compressed cpio (newc) archive with
// the entries in their order and the new one last (`work`, created, holds it meanwhile); the header
// is kept, with its digests computed again (rpm_reseal), so that only the entry is wrong. True on
// success.
bool rpm_with_extra_entry(const std::string& rpm, const std::string& out, const std::string& name,
                          const std::string& work);

// Where the parts of an RPM package file begin (byte offsets): the signature header, the main
// header, its index, its data, the payload; and the file's size. False when the file is no RPM
// package (its intros cannot be read).
struct RpmParts {
    long signature = 0;
    long main = 0;
    long index = 0;
    long data = 0;
    long payload = 0;
    long end = 0;
};
bool rpm_parts(const std::string& rpm, RpmParts& parts);

// Computes the digests of the package `rpm` again after its bytes were changed, in place: the main
// header's payload digest (when its entry can be found), then the signature header's SHA1 and
// SHA256 of the main header and its MD5 of the main header and the payload; so a package crafted
// after its build meets the engine's other checks, not its digest check. True on success.
bool rpm_reseal(const std::string& rpm);

// Gives the package `rpm` the NAME `to` in place of `from` (of the same length) in its main
// header, the digests computed again: a name rpmbuild would never write, or one other than the
// file's. True on success.
bool rpm_rename(const std::string& rpm, const std::string& from, const std::string& to);

// Writes HOME/.rpmmacros so that the rpm tool run with that HOME keeps its database in `dbpath`
// (created) and its temporary files in a folder beside it.
void write_rpm_macros(const std::string& home, const std::string& dbpath);

} // namespace testsupport

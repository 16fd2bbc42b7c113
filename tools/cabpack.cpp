// cabpack: builds a package store from a readable manifest.
//
//   cabpack [--prefix FILE] [--base DIR] [--unsafe-names] MANIFEST OUTPUT
//
// MANIFEST holds one file per line, fields separated by blanks or tabs:
//   CONTAINERS NAME SOURCE [MODE]
// CONTAINERS is a ";"-separated container list ("_internal_", "_internal_;layer1"), NAME the file
// name inside the store, SOURCE the file to pack (relative paths are taken from --base, by
// default the manifest's directory), MODE the permission digits in octal ("755"; "-" or nothing
// for none). Empty lines and lines beginning with "#" are skipped.
// With --prefix the store is appended to a copy of FILE (a store may follow any other data).
// Names with a leading "/" or a ".." component are refused unless --unsafe-names is given.
// The output is written to a temporary name beside OUTPUT and renamed into place.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cabwriter.h"
#include "fileops.h"
#include "store.h"

namespace {

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    out = buf.str();
    return true;
}

std::string dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool valid_mode(const std::string& mode) {
    if (mode.empty() || mode.size() > 4) return false;
    for (char c : mode)
        if (c < '0' || c > '7') return false;
    return true;
}

int usage() {
    std::cerr << "usage: cabpack [--prefix FILE] [--base DIR] [--unsafe-names] MANIFEST OUTPUT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string prefix_file, base;
    bool unsafe_names = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--prefix" || arg == "--base") && i + 1 < argc) {
            (arg == "--prefix" ? prefix_file : base) = argv[++i];
        } else if (arg == "--unsafe-names") {
            unsafe_names = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() != 2) return usage();
    const std::string manifest = args[0], output = args[1];
    if (base.empty()) base = dir_of(manifest);

    std::ifstream in(manifest);
    if (!in) {
        std::cerr << "cabpack: can't open manifest " << manifest << "\n";
        return 1;
    }
    cabwriter::StoreBuilder builder;
    std::string line;
    int line_no = 0, files = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string containers, name, source, mode, extra;
        if (!(fields >> containers) || containers[0] == '#') continue;
        fields >> name >> source >> mode >> extra;
        const auto where = manifest + ":" + std::to_string(line_no) + ": ";
        if (name.empty() || source.empty() || !extra.empty()) {
            std::cerr << "cabpack: " << where << "expected CONTAINERS NAME SOURCE [MODE]\n";
            return 1;
        }
        if (mode == "-") mode.clear();
        if (!mode.empty() && !valid_mode(mode)) {
            std::cerr << "cabpack: " << where << "bad permission digits '" << mode << "'\n";
            return 1;
        }
        if (!unsafe_names && !store_is_safe_name(name.c_str())) {
            std::cerr << "cabpack: " << where << "unsafe file name '" << name << "'\n";
            return 1;
        }
        const std::string path = source[0] == '/' ? source : base + "/" + source;
        std::string content;
        if (!read_whole(path, content)) {
            std::cerr << "cabpack: " << where << "can't read " << path << "\n";
            return 1;
        }
        builder.add(containers, name, content, mode);
        ++files;
    }
    if (in.bad()) {
        std::cerr << "cabpack: error reading manifest " << manifest << "\n";
        return 1;
    }

    std::string image;
    if (!prefix_file.empty() && !read_whole(prefix_file, image)) {
        std::cerr << "cabpack: can't read prefix file " << prefix_file << "\n";
        return 1;
    }
    image += builder.build();

    // Written beside the output and renamed into place: a half-written store never has its name,
    // and a link at the name is replaced, never written through.
    if (!file_replace(output, image)) {
        std::cerr << "cabpack: can't write " << output << "\n";
        return 1;
    }
    std::cout << "cabpack: " << files << " files packed into " << output << "\n";
    return 0;
}

// A library another user would have root load through a variable of the caller's environment (a
// TLS provider module its configuration names, say): loaded, it leaves a file "<its path>.loaded"
// beside itself, whoever loads it and whatever for.
#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

__attribute__((constructor)) void leave_a_mark()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&leave_a_mark), &info) == 0 || !info.dli_fname)
        return;
    if (FILE* mark = std::fopen((std::string(info.dli_fname) + ".loaded").c_str(), "w"))
        std::fclose(mark);
}

} // namespace

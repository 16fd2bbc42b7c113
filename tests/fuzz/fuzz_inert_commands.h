// For fuzz targets whose inputs reach the property expansion or the condition language: no command
// of an input ever runs. The executable's own popen, system and execvpe take the place of the C
// library's for the whole engine: a $(command) reads "inert", a command line exits with 0, and a
// shell the engine would start (a file test, a shell plug-in) fails before it runs. Include this
// header in exactly one source file of a target.
#pragma once

#include <unistd.h>

#include <cstdio>

extern "C" FILE* popen(const char*, const char*)
{
    static char output[] = "inert";
    return fmemopen(output, sizeof output - 1, "r");
}

extern "C" int pclose(FILE* stream)
{
    return stream ? fclose(stream) : -1;
}

extern "C" int system(const char*)
{
    return 0;
}

extern "C" int execvpe(const char*, char* const*, char* const*)
{
    _exit(127);
}

#include <cstdio>
#include <cstring>

extern char** environ;

// "--__dumpenv__": every environment entry as NAME=VALUE followed by a NUL byte, in environment
// order. Shell plug-ins read their exported variables back through it. A failed write ends with 1,
// so a partial dump is never taken for a complete one.
static int dump_environment()
{
    for (char** entry = environ; entry && *entry; ++entry)
        if (fwrite(*entry, 1, strlen(*entry) + 1, stdout) != strlen(*entry) + 1)
            return 1;
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--__dumpenv__") == 0)
            return dump_environment();
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0 || strcmp(argv[i], "-v") == 0) {
            printf("Package id: l_kest_p_3.5.3.986, built %s %s\n", __DATE__, __TIME__);
            return 0;
        }
    }
    fprintf(stderr, "install: nothing to do\n");
    return 2;
}

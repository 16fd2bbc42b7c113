#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0 || strcmp(argv[i], "-v") == 0) {
            printf("Package id: l_kest_p_3.5.3.986, built %s %s\n", __DATE__, __TIME__);
            return 0;
        }
    }
    fprintf(stderr, "install: nothing to do\n");
    return 2;
}

// velmora-faststart INPUT OUTPUT: copies an MP4/M4A file with its index moved
// to the front. Exit status: the rewriter's result (0 written or nothing to
// do, 1 error), 2 for a wrong argument count.
#include <cstdio>

#include "job/faststart.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argc > 0 ? argv[0] : "velmora-faststart");
        return 2;
    }
    return FastStartRewrite(argv);
}

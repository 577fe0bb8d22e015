// Prints the MIME types of the input extensions, for the build's desktop
// entry and the install check:
//   velmora-mime-types --desktop     the unique types, each followed by ';'
//   velmora-mime-types --extensions  one "EXTENSION TYPE" line per extension
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "job/mediatypes.h"

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--desktop") == 0) {
        std::set<std::string> seen;
        for (const MediaFileType &type : MediaFileTypes())
            if (seen.insert(type.mimeType).second) std::printf("%s;", type.mimeType);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--extensions") == 0) {
        for (const MediaFileType &type : MediaFileTypes()) std::printf("%s %s\n", type.extension, type.mimeType);
        return 0;
    }
    std::fprintf(stderr, "usage: velmora-mime-types --desktop|--extensions\n");
    return 2;
}

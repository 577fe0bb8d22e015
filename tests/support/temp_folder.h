// A fresh private folder for the files of one test, removed with everything
// in it when the object goes. A folder that cannot be made fails the test
// that asked for it (path() is then empty and every write into it fails).
#pragma once

#include <string>

namespace support {

class TempFolder {
public:
    // Made under the system's temporary folder, named "velmora-<tag>-XXXXXX".
    explicit TempFolder(const std::string &tag = "test");
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of a file (empty when it cannot be read).
std::string ReadWholeFile(const std::string &path);

// Writes text as the whole content of path; false when it cannot.
bool WriteWholeFile(const std::string &path, const std::string &text);

} // namespace support

// Private folders and whole-file reads and writes for the tests.
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace support {

TempFolder::TempFolder(const std::string &tag)
{
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / ("velmora-" + tag + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern holds the finished name only after
    // success.
    if (mkdtemp(pattern.data())) {
        path_ = pattern;
    } else {
        // This records a failure without ending the constructor; path_ stays empty, which the
        // destructor checks before removing anything.
        ADD_FAILURE() << "cannot make a folder " << pattern << ": " << std::strerror(errno);
    }
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // With the error_code overload, a failed removal is not thrown out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteWholeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error is in the stream's state before it is
    // tested.
    out.close();
    return static_cast<bool>(out);
}

} // namespace support

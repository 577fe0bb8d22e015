// The text of a system error number, safe on any thread.
//
// strerror() may return a buffer shared by every thread; SystemErrorText()
// copies the text out of strerror_r() instead. The text follows the
// process's LC_MESSAGES like strerror()'s ("No space left on device"); a
// number the system does not know gives "Unknown error N".
#pragma once

#include <cstring>
#include <string>

namespace errortext_detail {
// glibc declares the GNU strerror_r (returns the text, which may or may not
// be the buffer) whenever _GNU_SOURCE is set, as g++ and clang++ always set
// it for C++; the XSI one returns 0 and fills the buffer. Both are handled.
inline const char *Text(const char *returned, const char *)
{
    return returned;
}
inline const char *Text(int returned, const char *buffer)
{
    return returned == 0 ? buffer : nullptr;
}
} // namespace errortext_detail

inline std::string SystemErrorText(int error)
{
    char buffer[256] = "";
    const char *text = errortext_detail::Text(strerror_r(error, buffer, sizeof buffer), buffer);
    return text && *text ? std::string(text) : "Unknown error " + std::to_string(error);
}

// Small file systems that only one test sees: a child process with a mount
// namespace of its own mounts them (root only), runs the test's body and
// takes them with it when it ends, also when the body fails.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace support {

// Runs `body` in a child process with a private mount namespace and hands
// back what it returned (after a line saying so when the child did not end
// normally). nullopt, with the reason in `why`, when this machine gives no
// such namespace (not root, no namespaces): the caller skips. The body must
// not use gtest assertions (they would fail the child only): it describes
// what it saw in its text.
std::optional<std::string> InPrivateMounts(const std::function<std::string()> &body, std::string &why);

// Inside InPrivateMounts: mounts a tmpfs of `size` ("16k") on folder;
// false, with the reason in `why`, when it cannot.
bool MountTmpfs(const std::string &folder, const char *size, std::string &why);

} // namespace support

/*
 * Keeps the table of kill points and derives from each its trace name, its environment entry and
 * whether a partial file stays behind. The hold variable's name alone tells publishing from
 * converting, and leavesNamedPartial and name build on that answer.
 */
#include "support/kill_points.h"

namespace support {

namespace {

constexpr const char *kHoldWhileConverting = "VELMORA_TEST_HOLD";
constexpr const char *kHoldWhilePublishing = "VELMORA_TEST_HOLD_COPY";

} // namespace

bool KillPoint::publishing() const
{
    // Compares the text, not the pointers, so `hold` must not be null.
    return std::string(hold) == kHoldWhilePublishing;
}

bool KillPoint::leavesNamedPartial() const
{
    return publishing() && kind == ScratchMount::Kind::WithoutAnonymousFiles;
}

std::string KillPoint::name() const
{
    return std::string(KindName(kind)) + (publishing() ? ", publishing" : ", converting");
}

std::string KillPoint::value(const std::string &folder) const
{
    return std::to_string(at) + ":" + folder;
}

std::string KillPoint::variable(const std::string &folder) const
{
    return std::string(hold) + "=" + value(folder);
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<KillPoint> &KillPoints()
{
    using Kind = ScratchMount::Kind;
    // The engine is held well into its output (block 50 of a long input);
    // the copy at its first block.
    static const std::vector<KillPoint> points = {
        {Kind::Tmpfs, kHoldWhileConverting, 50},
        {Kind::Tmpfs, kHoldWhilePublishing, 1},
        {Kind::WithoutAnonymousFiles, kHoldWhileConverting, 50},
        {Kind::WithoutAnonymousFiles, kHoldWhilePublishing, 1},
    };
    return points;
}

} // namespace support

#include "cli/convert/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>

#include "cli/convert/log.h"
#include "cli/convert/status.h"
#include "common/errortext.h"
#include "job/job.h"
#include "job/mediatypes.h"
#include "job/probe.h"
#include "texts/words.h"

namespace convert {

namespace {

namespace fs = std::filesystem;

// `path` made absolute, without "." and ".." parts and a trailing slash. The
// links in it stay as they are: the tree mirrored is the one the user names.
fs::path Normal(const std::string &path)
{
    std::error_code error;
    fs::path normal = fs::absolute(path, error).lexically_normal();
    if (error) normal = fs::path(path).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The folder both paths lie in (a path counts as lying in itself).
fs::path CommonFolder(const fs::path &a, const fs::path &b)
{
    fs::path common;
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) common /= *i;
    return common;
}

// One input found: the path to use, and the folder whose tree it belongs
// to (the folder of a file given, or the folder given itself).
struct Found {
    std::string input;
    fs::path base;
    std::string problem;
    bool unsearchable = false;
    JobFailure failure = JobFailure::None;
    bool searched = false; // found below a folder given, not given itself
};

// Identity of an input: its device and inode, or its normal path when it
// cannot be looked at (the job says why then).
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    auto operator<=>(const Identity &) const = default;
};

Identity IdentityOf(const std::string &input)
{
    struct stat s {};
    if (stat(input.c_str(), &s) == 0) return {s.st_dev, s.st_ino, {}};
    return {0, 0, Normal(input).string()};
}

bool IsFolder(const std::string &path, struct stat *s = nullptr)
{
    struct stat local {};
    struct stat &st = s ? *s : local;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder as the system knows it, whatever path reached it.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId &) const = default;
};

// The search of the folders given with --tree.
class MediaSearch {
public:
    MediaSearch(const struct stat &skip, std::vector<Found> &found) : m_skip{skip.st_dev, skip.st_ino}, m_found(found)
    {
    }

    // The media files below `folder` (sorted), leaving out hidden files and
    // folders and the output folder. Links to folders are followed, except
    // one back to a folder it lies in (a loop), which is left out, saying so.
    void search(const std::string &folder)
    {
        struct stat s {};
        if (!IsFolder(folder, &s)) return;
        m_base = Normal(folder);
        m_files.clear();
        m_onPath = {{s.st_dev, s.st_ino}};
        m_pathNames = {folder};
        walk(folder);
        std::sort(m_files.begin(), m_files.end());
        for (std::string &file : m_files) m_found.push_back({std::move(file), m_base, {}, false, JobFailure::None, true});
    }

private:
    void walk(const fs::path &folder)
    {
        std::error_code error;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            entries.push_back(it->path());
        if (error) {
            m_found.push_back(
                {folder.string(), m_base, Words(texts::ConvertMessage::CannotReadFolder, {error.message()}), true});
            return;
        }
        std::sort(entries.begin(), entries.end());
        for (const fs::path &entry : entries) {
            const std::string name = entry.filename().string();
            if (name.empty() || name[0] == '.') continue;
            struct stat s {};
            if (stat(entry.c_str(), &s) != 0) continue; // a dangling link, or gone meanwhile
            if (S_ISREG(s.st_mode)) {
                if (IsMediaFileName(name)) m_files.push_back(entry.string());
                continue;
            }
            if (!S_ISDIR(s.st_mode)) continue;
            const FolderId id{s.st_dev, s.st_ino};
            const auto loop = std::find(m_onPath.begin(), m_onPath.end(), id);
            if (loop != m_onPath.end()) {
                const std::string &ancestor = m_pathNames[size_t(loop - m_onPath.begin())];
                std::fprintf(Messages(), "velmora-convert: %s: %s\n", Printable(entry.string()).c_str(),
                             Words(texts::ConvertMessage::LinkBack, {Printable(ancestor)}).c_str());
                continue;
            }
            if (id == m_skip) continue;
            m_onPath.push_back(id);
            m_pathNames.push_back(entry.string());
            walk(entry);
            m_onPath.pop_back();
            m_pathNames.pop_back();
        }
    }

    const FolderId m_skip;
    std::vector<Found> &m_found;
    fs::path m_base;
    std::vector<std::string> m_files;
    std::vector<FolderId> m_onPath;       // the folders from the one given down to the one searched
    std::vector<std::string> m_pathNames; // their paths
};

// "NAME (n)" as the dialog offers it for a name that is taken.
std::string NumberedName(const std::string &name, int n)
{
    return name + " (" + std::to_string(n) + ")";
}

// The extensions of the results an input can have: its probe's verdict
// when it was probed, both when not (it may turn out either), none for an
// input that gives no result.
std::vector<std::string> ResultExtensions(int kind)
{
    if (kind == MediaKindVideo) return {".mp4"};
    if (kind == MediaKindAudio) return {".m4a"};
    if (kind == MediaKindUnreadable || kind == MediaKindNeither) return {};
    return {".mp4", ".m4a"};
}

} // namespace

bool MakeFolder(const std::string &folder, std::string &error)
{
    std::error_code failure;
    fs::create_directories(folder, failure);
    if (!failure && IsFolder(folder)) return true;
    error = failure ? Words(texts::ConvertMessage::CannotMakeFolder, {failure.message()})
                    : Words(texts::ConvertMessage::NotAFolder);
    return false;
}

bool ReadInputList(const std::string &file, bool nul, std::vector<std::string> &paths, std::string &error)
{
    std::ifstream opened;
    std::istream *in = &std::cin;
    if (file != "-") {
        opened.open(file, std::ios::binary);
        if (!opened) {
            error = Words(texts::ConvertMessage::CannotReadList, {Printable(file), SystemErrorText(errno)});
            return false;
        }
        in = &opened;
    }
    for (std::string entry; std::getline(*in, entry, nul ? '\0' : '\n');) {
        // A list written on another system ends its lines with CR LF.
        if (!nul && !entry.empty() && entry.back() == '\r') entry.pop_back();
        if (!entry.empty()) paths.push_back(std::move(entry));
    }
    if (in->bad()) {
        error = Words(texts::ConvertMessage::CannotReadList, {Printable(file), SystemErrorText(errno)});
        return false;
    }
    return true;
}

namespace {

// What the inputs name (files, and with --tree the media in folders), each
// input once, where it was first given, under the path that sorts first (so
// the order of the list does not change its result).
std::vector<Found> FindInputs(const Options &options, const std::vector<std::string> &given)
{
    struct stat output {};
    stat(options.folder.c_str(), &output);
    std::vector<Found> found;
    MediaSearch search(output, found);
    for (const std::string &input : given) {
        if (input.empty()) continue;
        if (IsFolder(input)) {
            if (options.tree) {
                search.search(input);
            } else {
                found.push_back({input, {}, "a folder: --tree converts the media files below it", false,
                                 JobFailure::InputIsFolder});
            }
            continue;
        }
        found.push_back({input, Normal(input).parent_path(), {}});
    }

    std::map<Identity, size_t> seen;
    std::vector<Found> inputs;
    for (Found &f : found) {
        if (!f.problem.empty()) {
            inputs.push_back(std::move(f));
            continue;
        }
        const auto [at, added] = seen.emplace(IdentityOf(f.input), inputs.size());
        if (added) {
            inputs.push_back(std::move(f));
        } else if (Normal(f.input).string() < Normal(inputs[at->second].input).string()) {
            inputs[at->second] = std::move(f);
        }
    }
    return inputs;
}

// The plan of the inputs: each result's folder and default name.
std::vector<PlannedInput> PlaceResults(const Options &options, std::vector<Found> &inputs)
{
    fs::path root;
    if (options.tree) {
        if (!options.root.empty()) {
            root = Normal(options.root);
        } else {
            bool first = true;
            for (const Found &f : inputs) {
                if (!f.problem.empty()) continue;
                root = first ? f.base : CommonFolder(root, f.base);
                first = false;
            }
        }
    }
    std::vector<PlannedInput> plan;
    plan.reserve(inputs.size());
    for (Found &f : inputs) {
        PlannedInput p;
        p.input = f.input;
        p.folder = options.folder;
        p.name = DefaultName(f.input);
        p.problem = f.problem;
        p.unsearchable = f.unsearchable;
        p.failure = f.failure;
        if (p.unsearchable) p.token = JobFailureToken(JobFailure::InputUnreadable);
        if (options.tree && p.problem.empty()) {
            const fs::path relative = Normal(f.input).parent_path().lexically_relative(root);
            if (relative.empty() || *relative.begin() == "..") {
                p.problem = Words(texts::ConvertMessage::OutsideRoot, {root.string()});
                p.token = "outside-root";
            } else if (relative != ".") {
                p.folder = (fs::path(options.folder) / relative).string();
            }
        }
        plan.push_back(std::move(p));
    }
    return plan;
}

// A tree converted in place (its results beside their inputs, below the
// output folder): a file found in a folder that is the result of another
// input is none itself, so that a resumed run does not take the results
// of the first run for inputs.
void LeaveOutResults(std::vector<PlannedInput> &plan, const std::vector<bool> &searched)
{
    std::multimap<Identity, size_t> results;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (!plan[i].problem.empty()) continue;
        for (const char *extension : {".mp4", ".m4a"}) {
            const std::string result = (fs::path(plan[i].folder) / (plan[i].name + extension)).string();
            struct stat s {};
            if (stat(result.c_str(), &s) == 0) results.emplace(Identity{s.st_dev, s.st_ino, {}}, i);
        }
    }
    if (results.empty()) return;
    std::vector<bool> drop(plan.size(), false);
    for (size_t j = 0; j < plan.size(); ++j) {
        if (!searched[j] || !plan[j].problem.empty()) continue;
        const std::string extension = fs::path(plan[j].input).extension().string();
        const auto [from, to] = results.equal_range(IdentityOf(plan[j].input));
        for (auto at = from; at != to && !drop[j]; ++at) {
            const size_t i = at->second;
            if (i == j || drop[i]) continue;
            if (plan[i].kind == kKindNotProbed) plan[i].kind = ProbeMedia(plan[i].input.c_str()).kind;
            for (const std::string &made : ResultExtensions(plan[i].kind))
                if (made == extension) drop[j] = true;
        }
    }
    std::vector<PlannedInput> kept;
    for (size_t i = 0; i < plan.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(plan[i]));
    plan = std::move(kept);
}

// The inputs given as operands that are mistakes of the command line: a
// folder without --tree, and with --tree (or a trailing '/') a folder that
// is not there. False with the reason in `error`.
bool CheckOperands(const Options &options, std::string &error)
{
    for (const std::string &input : options.inputs) {
        struct stat s {};
        if (stat(input.c_str(), &s) == 0) {
            if (S_ISDIR(s.st_mode) && !options.tree) {
                error = Printable(input) + ": " + FailureWords(JobFailure::InputIsFolder, input, {}) +
                        (ChineseTexts() ? "" : " ") + FolderInputHint();
                return false;
            }
        } else if (options.tree || (!input.empty() && input.back() == '/')) {
            error = Printable(input) + ": " + SystemErrorText(errno);
            return false;
        }
    }
    return true;
}

// The inputs ranked by absolute path, so the order of the list does not
// matter.
std::vector<size_t> RankByPath(const std::vector<PlannedInput> &plan)
{
    std::vector<size_t> rank(plan.size());
    std::iota(rank.begin(), rank.end(), 0);
    std::vector<std::string> absolute;
    absolute.reserve(plan.size());
    for (const PlannedInput &p : plan) absolute.push_back(Normal(p.input).string());
    std::sort(rank.begin(), rank.end(), [&](size_t a, size_t b) { return absolute[a] < absolute[b]; });
    return rank;
}

// Result names that do not clash: the first input in `rank` keeps its name,
// a later one is numbered (--rename) or refused naming the other.
void NameResults(const Options &options, const std::vector<size_t> &rank, std::vector<PlannedInput> &plan)
{
    // Only inputs that share a name in one folder need their kind; the
    // others may claim both extensions.
    std::map<std::pair<std::string, std::string>, std::vector<size_t>> byName;
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].problem.empty()) byName[{Normal(plan[i].folder).string(), plan[i].name}].push_back(i);
    for (const auto &[key, members] : byName)
        if (members.size() > 1)
            for (size_t i : members) plan[i].kind = ProbeMedia(plan[i].input.c_str()).kind;

    // Every result path claimed, and by which input.
    std::map<std::string, size_t> claims;
    auto claimed = [&](size_t i, const std::string &name) -> const size_t * {
        for (const std::string &extension : ResultExtensions(plan[i].kind)) {
            const auto at = claims.find((Normal(plan[i].folder) / (name + extension)).string());
            if (at != claims.end()) return &at->second;
        }
        return nullptr;
    };
    auto claim = [&](size_t i, const std::string &name) {
        for (const std::string &extension : ResultExtensions(plan[i].kind))
            claims.emplace((Normal(plan[i].folder) / (name + extension)).string(), i);
    };
    std::vector<size_t> later;
    for (size_t i : rank) {
        if (!plan[i].problem.empty()) continue;
        if (claimed(i, plan[i].name)) {
            later.push_back(i);
        } else {
            claim(i, plan[i].name);
        }
    }
    for (size_t i : later) {
        PlannedInput &p = plan[i];
        if (options.rename) {
            int n = 1;
            while (claimed(i, NumberedName(p.name, n))) ++n;
            p.name = NumberedName(p.name, n);
            claim(i, p.name);
        } else {
            const size_t other = *claimed(i, p.name);
            const std::string extension = ResultExtensions(plan[i].kind).front();
            p.problem = Words(texts::ConvertMessage::NameTaken,
                              {(fs::path(p.folder) / (p.name + extension)).string(), plan[other].input});
            p.token = "name-taken";
        }
    }
}

// One machine's slice of the list (--shard K/N), taken by rank.
void KeepShard(const Options &options, const std::vector<size_t> &rank, std::vector<PlannedInput> &plan)
{
    if (options.shardCount > 1) {
        std::vector<bool> keep(plan.size(), false);
        for (size_t r = 0; r < rank.size(); ++r)
            if (r % size_t(options.shardCount) == size_t(options.shardIndex)) keep[rank[r]] = true;
        std::vector<PlannedInput> slice;
        for (size_t i = 0; i < plan.size(); ++i)
            if (keep[i]) slice.push_back(std::move(plan[i]));
        plan = std::move(slice);
    }
}

} // namespace

bool PlanBatch(const Options &options, std::vector<PlannedInput> &plan, std::string &error)
{
    if (!CheckOperands(options, error)) return false;
    std::vector<std::string> given = options.inputs;
    if (!options.fromFile.empty() && !ReadInputList(options.fromFile, options.nulSeparated, given, error)) return false;
    std::vector<Found> inputs = FindInputs(options, given);
    std::vector<bool> searched;
    searched.reserve(inputs.size());
    for (const Found &f : inputs) searched.push_back(f.searched);
    plan = PlaceResults(options, inputs);
    LeaveOutResults(plan, searched);
    const std::vector<size_t> rank = RankByPath(plan);
    NameResults(options, rank, plan);
    KeepShard(options, rank, plan);
    return true;
}
} // namespace convert

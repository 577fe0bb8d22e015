// Logging: "-loglevel" values, the early scan, the report file's name and
// contents, and the handlers that end a run on bad values.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/exit_code.h"
#include "support/log_capture.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace {

using support::ExitCodeOf;
using support::kNoExit;

// Everything logged while it lives, at every level.
struct LoggingCapture : support::LogCapture {
    LoggingCapture() : support::LogCapture(AV_LOG_TRACE) {}
};

// Keeps the process-wide log level and flags of the libraries as they were.
class LoggingSettingsGuard {
public:
    // Runs on leaving the scope, so a failed expectation or a changed level in one row cannot leak
    // into the next row or test.
    ~LoggingSettingsGuard()
    {
        av_log_set_level(level_);
        av_log_set_flags(flags_);
    }

private:
    // Both values are read when the guard is constructed, so it has to be declared before the
    // first av_log_set_level or av_log_set_flags of the scope it protects.
    int level_ = av_log_get_level();
    int flags_ = av_log_get_flags();
};

// True when name is prefix + "YYYYMMDD-HHMMSS" + suffix.
bool LoggingStampedName(const std::string &name, const std::string &prefix, const std::string &suffix)
{
    // The zeros mark where digits belong, and the pattern's length alone already rejects names
    // with missing or additional characters.
    const std::string pattern = prefix + "00000000-000000" + suffix;
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        // The stamp is 8 + 1 + 6 = 15 characters long. With the prefix "my-" the window covers
        // indexes 3 to 17, and the hyphen at index 11 is compared literally because its pattern
        // character is not '0'. A '0' in the prefix or suffix lies outside the window and must
        // match exactly.
        const bool digit = i >= prefix.size() && i < prefix.size() + 15 && pattern[i] == '0';
        // The cast matters because std::isdigit is undefined for negative values, which a plain
        // char can hold.
        if (digit ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != pattern[i]) return false;
    }
    return true;
}

// A writable argument vector (argv[count] == nullptr) built from literals.
class LoggingArgs {
public:
    // Pointers are taken in a second pass, once storage_ has stopped growing: an emplace_back that
    // reallocates moves the strings, and short ones carry their characters with them. The pointers
    // refer to this object's own strings, so an instance is built in place rather than copied.
    LoggingArgs(std::initializer_list<const char *> args)
    {
        for (const char *a : args) storage_.emplace_back(a);
        for (std::string &s : storage_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    // The closing null pointer is not counted, as with argc in main.
    int count() const { return int(storage_.size()); }
    char **vector() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char *> pointers_;
};

// Each row starts from a level no row expects and from the opposite of the expected repeat flag,
// so a handler that changed nothing could not pass by accident.
TEST(LoggingLevel, LogLevelArguments)
{
    struct Row {
        const char *arg;
        int expected_level; // INT_MIN: unchanged
        bool skip_repeated;
        int expected_exit; // kNoExit: accepted
    };
    // The numeric rows use the library's own values: 40 is AV_LOG_VERBOSE and -8 is AV_LOG_QUIET.
    // The plus after a leading "repeat" is optional, and "repeat" with no level after it clears
    // the flag but leaves the level alone.
    const Row rows[] = {
        {"quiet", AV_LOG_QUIET, true, kNoExit},
        {"trace", AV_LOG_TRACE, true, kNoExit},
        {"40", AV_LOG_VERBOSE, true, kNoExit},
        {"-8", AV_LOG_QUIET, true, kNoExit},
        {"repeat+debug", AV_LOG_DEBUG, false, kNoExit},
        {"repeatdebug", AV_LOG_DEBUG, false, kNoExit},
        {"repeat", INT_MIN, false, kNoExit},
        {"repeat+", INT_MIN, false, kNoExit},
        // The flag is taken from the whole text, the level only after a
        // leading "repeat": a trailing one is no level name.
        {"debug+repeat", INT_MIN, false, 1},
        {"Debug", INT_MIN, true, 1},
        {"40x", INT_MIN, true, 1},
        {"", INT_MIN, true, 1},
    };
    EngineRunState run;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arg);
        LoggingSettingsGuard settings;
        // An arbitrary marker: finding it again afterwards proves that the level was not written.
        av_log_set_level(12345);
        av_log_set_flags(row.skip_repeated ? 0 : AV_LOG_SKIP_REPEATED);
        LoggingCapture log;
        // The inner check is reached only when the handler returns. For a rejected value the
        // handler leaves early, and just the exit code is compared.
        EXPECT_EQ(ExitCodeOf([&] { EXPECT_EQ(SetLogLevel(run, nullptr, "loglevel", row.arg), 0); }), row.expected_exit);
        // This holds for rejected rows too: "40x" ends the run with code 1, yet the flag has
        // already been set, so the flag is applied before the level is judged.
        EXPECT_EQ(av_log_get_flags() & AV_LOG_SKIP_REPEATED, row.skip_repeated ? AV_LOG_SKIP_REPEATED : 0);
        if (row.expected_exit == 1) {
            EXPECT_EQ(av_log_get_level(), 12345);
            const std::string text = LoggingCapture::Text();
            // rfind with position 0 looks for a match at the very start only, which makes this a
            // prefix test. The message must quote the argument in full.
            EXPECT_EQ(
                text.rfind("Invalid loglevel \"" + std::string(row.arg) + "\". Possible levels are numbers or:\n", 0),
                0u)
                << text;
            EXPECT_NE(text.find("\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n"
                                "\"debug\"\n\"trace\"\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(av_log_get_level(), row.expected_level == INT_MIN ? 12345 : row.expected_level);
        }
    }
}

// The scan runs over a whole command line before normal option parsing, so the rows check what
// counts as an option and what is merely another option's value.
TEST(LoggingLevel, EarlyScanSettlesTheLevel)
{
    struct Row {
        LoggingArgs args;
        int expected_level; // INT_MIN: unchanged
    };
    // A trailing "-v" has no value and changes nothing. With two levels given, "error" and then
    // "debug", the expected result is the second.
    Row rows[] = {
        {{"velmora-engine", "-i", "in.wav", "-v", "quiet"}, AV_LOG_QUIET},
        {{"velmora-engine", "-i", "in.wav", "-v"}, INT_MIN},
        {{"velmora-engine", "-v", "error", "-loglevel", "debug"}, AV_LOG_DEBUG},
        // "-v" here is the name of the input file, not an option.
        {{"velmora-engine", "-i", "-v", "out.m4a"}, INT_MIN},
    };
    for (Row &row : rows) {
        // The last real argument labels the row; the element at count() is the null terminator and
        // cannot be printed.
        SCOPED_TRACE(row.args.vector()[row.args.count() - 1]);
        LoggingSettingsGuard settings;
        av_log_set_level(12345);
        EngineRunState run;
        ScanEarlyOptions(run, row.args.count(), row.args.vector());
        EXPECT_EQ(av_log_get_level(), row.expected_level == INT_MIN ? 12345 : row.expected_level);
        // None of the rows contains "-hide_banner", so the scan must leave this setting at zero
        // whatever it does with the level.
        EXPECT_EQ(run.Settings.BannerHidden, 0);
    }
}

// The option stands between the input and output files, which shows that the scan does not stop at
// the first file name.
TEST(LoggingLevel, HideBannerAnywhereHidesIt)
{
    EngineRunState run;
    LoggingArgs args{"velmora-engine", "-i", "in.wav", "-hide_banner", "out.m4a"};
    ScanEarlyOptions(run, args.count(), args.vector());
    EXPECT_EQ(run.Settings.BannerHidden, 1);
}

// Handlers are called directly through their common signature. A message alone does not mean
// failure: the time limit row logs its text, returns 0 and lets the run go on.
TEST(LoggingHandlers, BadValuesEndTheRun)
{
    struct Row {
        const char *name;
        OptionHandler handler;
        const char *arg;
        const char *message; // empty: accepted
    };
    const Row rows[] = {
        {"max_alloc", SetMaxAlloc, "12k", "Invalid max_alloc \"12k\".\n"},
        {"max_alloc", SetMaxAlloc, "-5", "Invalid max_alloc \"-5\".\n"},
        {"max_alloc", SetMaxAlloc, "", "Invalid max_alloc \"\".\n"},
        {"max_alloc", SetMaxAlloc, "1000000000", ""},
        {"timelimit", TimeLimitUnsupported, "10", "-timelimit not implemented on this OS\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.arg);
        LoggingCapture log;
        EngineRunState run;
        const int code = ExitCodeOf([&] { EXPECT_EQ(row.handler(run, nullptr, row.name, row.arg), 0); });
        // Only messages starting with "Invalid" belong to values that end the run with code 1.
        const bool fatal = std::string(row.message).rfind("Invalid", 0) == 0;
        EXPECT_EQ(code, fatal ? 1 : kNoExit);
        // The whole captured text is compared, so an additional line fails the row as surely as a
        // missing one.
        EXPECT_EQ(LoggingCapture::Text(), row.message);
    }
    // The allocation limit is process-wide and the accepted row has lowered it to 1000000000. This
    // puts back the library's default for the tests that follow.
    av_max_alloc(INT_MAX);
}

// Unlike the handlers above, this one reports a bad value through a negative return instead of
// ending the run, and must leave the active flags untouched.
TEST(LoggingHandlers, CpuFlagsRejectUnknownNames)
{
    LoggingCapture log;
    const int before = av_get_cpu_flags();
    EngineRunState run;
    EXPECT_LT(SetCpuFlags(run, nullptr, "cpuflags", "nonsense-flag"), 0);
    EXPECT_EQ(av_get_cpu_flags(), before);
    // Passing -1 drops any forced value and makes the library detect the processor's flags again.
    av_force_cpu_flags(-1);
}

TEST(LoggingReport, NameTemplates)
{
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so these fields mean 2 January 2026,
    // 03:04:05.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    struct Row {
        std::string name_template;
        std::string expected;
        int expected_ret;
    };
    // An unknown letter disappears with its percent sign, and so does a lone percent at the end:
    // "a%qb%" becomes "ab". The longest accepted name has PATH_MAX - 1 characters. In the last row
    // the template itself is PATH_MAX - 8 long and would fit, but the 15 characters of the stamp
    // bring it to PATH_MAX + 5.
    const Row rows[] = {
        {"%p-%t.log", "velmora-engine-20260102-030405.log", 0},
        {"a%qb%", "ab", 0},
        {"100%%.log", "100%.log", 0},
        {"%", "", 0},
        {"logs/%p.log", "logs/velmora-engine.log", 0},
        {"", "", 0},
        {std::string(PATH_MAX - 1, 'x'), std::string(PATH_MAX - 1, 'x'), 0},
        {std::string(PATH_MAX, 'x'), "", AVERROR(ENAMETOOLONG)},
        // Expansions count against the bound as well.
        {std::string(PATH_MAX - 10, 'x') + "%t", "", AVERROR(ENAMETOOLONG)},
    };
    for (const Row &row : rows) {
        // Some templates are thousands of characters long, so the failure label is cut to 40.
        SCOPED_TRACE(row.name_template.substr(0, 40));
        std::string name;
        EXPECT_EQ(ExpandReportTemplate(name, row.name_template.c_str(), t), row.expected_ret);
        // On an error only the return value is fixed; the contents of name are left open.
        if (row.expected_ret == 0) {
            EXPECT_EQ(name, row.expected);
        }
    }
}

// The broken-down time is written as it comes, however far out its fields
// are: a year or month at the top of int's range must not overflow on the
// way to the text (the undefined-behaviour sanitizer ends the run if it does).
TEST(LoggingReport, StampOfFieldsAtTheTopOfTheRange)
{
    struct tm t {};
    // The year is printed as 2147483647 + 1900 = 2147485547 and the month as 2147483647 + 1 =
    // 2147483648. Both sums exceed a 32-bit int and need a wider type. The widths in the format
    // are minimums, so nothing is cut off.
    t.tm_year = INT_MAX;
    t.tm_mon = INT_MAX;
    t.tm_mday = 1;
    std::string name;
    ASSERT_EQ(ExpandReportTemplate(name, "%t", t), 0);
    EXPECT_EQ(name,
              "2147485547"
              "2147483648"
              "01-000000");
}

TEST(LoggingReport, CommandLineQuoting)
{
    struct Row {
        const char *argument;
        const char *expected;
    };
    // One character outside the plain set puts the whole argument in quotes, as the '=' in "a=b"
    // does. Inside them backslash, double quote, dollar and backquote get a backslash, while the
    // tab and bytes beyond ASCII become \x with two hex digits, byte by byte. An empty argument
    // stays empty and gets no quotes.
    const Row rows[] = {
        {"-acodec", "-acodec"},
        {"aac", "aac"},
        {"/tmp/out_1.m4a", "/tmp/out_1.m4a"},
        {"a@b:C,d+e", "a@b:C,d+e"},
        {"", ""},
        {"C:\\My Videos\\clip.mkv", "\"C:\\\\My Videos\\\\clip.mkv\""},
        {"say \"$HOME\" `x`", "\"say \\\"\\$HOME\\\" \\`x\\`\""},
        {"tab\there", "\"tab\\x09here\""},
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
        {"a=b", "\"a=b\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argument);
        std::string out;
        QuoteReportArgument(out, row.argument);
        EXPECT_EQ(out, row.expected);
    }
}

// The report file lives for the whole process, so each case runs in a
// child process of its own, inside a fresh directory.
class LoggingReportFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so it needs a writable array and not a
        // string literal.
        char dir_template[] = "/tmp/velmora-report-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files have to go first.
        for (const std::string &name : Files()) std::remove((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    // Skipping names with a leading dot leaves out "." and "..". A directory that cannot be opened
    // gives an empty list, and the order is whatever readdir delivers.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    std::string Read(const std::string &name) const
    {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs fn in a child inside the directory with VELMORA_REPORT set to
    // settings (unset when null); returns the child's exit status.
    template <class Fn>
    int InChild(const char *settings, Fn fn)
    {
        // Text still buffered at the fork would exist in both processes and be printed twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Status 90 tells a failed directory change apart from results of fn.
            if (chdir(dir_.c_str()) != 0) _exit(90);
            if (settings)
                setenv("VELMORA_REPORT", settings, 1);
            else
                unsetenv("VELMORA_REPORT");
            av_log_set_level(AV_LOG_QUIET); // keep the test's own output clean
            int status = 0;
            try {
                status = fn();
            } catch (const EngineExit &exit) {
                // An ended run is reported as 100 plus its code, so exit code 1 arrives as 101 and
                // cannot be confused with a plain return of 1 from fn.
                status = 100 + exit.code;
            }
            // _exit skips the stdio flush of a normal exit, so without this call buffered report
            // lines could be lost. It is used because the child must not run the test program's
            // exit handlers.
            std::fflush(nullptr);
            _exit(status);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status and yields -1, which no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
};

TEST_F(LoggingReportFile, EnvironmentNamesFileAndLevel)
{
    // Level 32 is AV_LOG_INFO. InChild has set the console level to quiet, so the lines found in
    // the file also show that the report has a threshold of its own.
    const int status = InChild("file=my-%t.log:level=32", [] {
        LoggingArgs args{"velmora-engine", "-i", "C:\\in put.wav", "-acodec", "aac", "out.m4a"};
        EngineRunState run;
        ScanEarlyOptions(run, args.count(), args.vector());
        av_log(nullptr, AV_LOG_INFO, "an info line\n");
        av_log(nullptr, AV_LOG_ERROR, "an error line\n");
        av_log(nullptr, AV_LOG_VERBOSE, "a verbose line\n");
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::vector<std::string> files = Files();
    // An assertion rather than an expectation, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(LoggingStampedName(files[0], "my-", ".log")) << files[0];

    const std::string text = Read(files[0]);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "velmora-engine started on %4d-%2d-%2d at %2d:%2d:%2d\n", &year, &month, &day,
                          &hour, &minute, &second),
              6)
        << text;
    EXPECT_NE(text.find("\nReport written to \"" + files[0] + "\"\n"), std::string::npos) << text;
    // Comparing the end of the file covers the dropped line as well: had the verbose text been
    // written, it would come last and break the match.
    const std::string expected_tail =
        "Command line:\n"
        "velmora-engine -i \"C:\\\\in put.wav\" -acodec aac out.m4a\n"
        "an info line\n"
        "an error line\n";
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail) << text;
}

TEST_F(LoggingReportFile, ReportOptionUsesTheDefaultNameAndDebugLevel)
{
    const int status = InChild(nullptr, [] {
        // "-v quiet" lowers the console level only; the report still takes the debug line and
        // leaves out the trace line.
        LoggingArgs args{"velmora-engine", "-report", "-v", "quiet"};
        EngineRunState run;
        ScanEarlyOptions(run, args.count(), args.vector());
        av_log(nullptr, AV_LOG_DEBUG, "a debug line\n");
        av_log(nullptr, AV_LOG_TRACE, "a trace line\n");
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(LoggingStampedName(files[0], "velmora-engine-", ".log")) << files[0];
    const std::string text = Read(files[0]);
    EXPECT_NE(text.find("Command line:\nvelmora-engine -report -v quiet\na debug line\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("a trace line"), std::string::npos) << text;
}

TEST_F(LoggingReportFile, SettingsErrors)
{
    struct Row {
        const char *settings;
        int expected_status; // 100 + exit code when the run ends
        const char *message; // expected in the log
        bool file_expected;
    };
    // Only an unreadable level ends the run, and it does so before a file exists. An unknown key
    // or a malformed tail is logged and the report is still opened. "oops" alone gives no message,
    // and a file that cannot be opened is logged while the run continues.
    const Row rows[] = {
        {"level=abc", 101, "Invalid report file level\n", false},
        {"level=32:colour=red", 0, "Unknown key 'colour' in VELMORA_REPORT\n", true},
        {"level=32:oops", 0, "Failed to parse VELMORA_REPORT environment variable: ", true},
        {"oops", 0, "", true},
        {"file=missing-dir/x.log", 0, "Failed to open report \"missing-dir/x.log\": No such file or directory\n",
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.settings);
        // Expectations that fail in the child would not reach the parent's test result, so the
        // checks are turned into statuses: 50 for a missing message, 51 for an unexpected one.
        const int status = InChild(row.settings, [&] {
            LoggingCapture log;
            LoggingArgs args{"velmora-engine"};
            int result = 0;
            EngineRunState run;
            // The exit is caught here and not left to InChild, because the captured text must be
            // read while log is still alive.
            try {
                ScanEarlyOptions(run, args.count(), args.vector());
            } catch (const EngineExit &exit) {
                result = 100 + exit.code;
            }
            const std::string text = LoggingCapture::Text();
            if (*row.message && text.find(row.message) == std::string::npos) return 50;
            if (!*row.message && text.find("VELMORA_REPORT") != std::string::npos) return 51;
            return result;
        });
        EXPECT_EQ(status, row.expected_status);
        EXPECT_EQ(!Files().empty(), row.file_expected);
        // The next row needs an empty directory, otherwise a report left by this row would satisfy
        // or spoil its file check. The fixture's own TearDown removes the last one.
        TearDown();
        SetUp();
    }
}

TEST_F(LoggingReportFile, NoReportWithoutAsking)
{
    const int status = InChild(nullptr, [] {
        LoggingArgs args{"velmora-engine", "-i", "in.wav", "out.m4a"};
        EngineRunState run;
        ScanEarlyOptions(run, args.count(), args.vector());
        av_log(nullptr, AV_LOG_ERROR, "an error line\n");
        // The process-wide log record is checked from inside the child, since the parent's copy is
        // not touched by the scan.
        return EngineLog.ReportFile ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Files().empty());
}

} // namespace

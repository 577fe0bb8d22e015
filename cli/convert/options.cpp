#include "cli/convert/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace convert {

const char *const kHelpText =
    "Usage: velmora-convert [OPTION]... INPUT FOLDER [NAME]\n"
    "  or:  velmora-convert [OPTION]... -d FOLDER INPUT...\n"
    "Convert media files for phones and web players, without a window. A file with\n"
    "video becomes FOLDER/NAME.mp4 (H.264 Main profile, 480 pixels wide, 25 fps, AAC\n"
    "sound); a file with sound only becomes FOLDER/NAME.m4a (AAC stereo, 44100 Hz,\n"
    "96 kbit/s). The index of the result stands before its media data, so playback\n"
    "can start before the whole file has arrived.\n"
    "\n"
    "In the first form NAME defaults to INPUT's file name without its extension. In\n"
    "the second form every INPUT is converted into FOLDER under its own name, one\n"
    "after another (or several at once with --jobs); a failed input does not stop the\n"
    "others, and a summary line ends the run.\n"
    "\n"
    "For each input the status text of the job is printed on standard output (the\n"
    "same texts as the dialog: 生成mp4文件成功, 生成mp4文件失败, 生成m4a文件成功,\n"
    "生成m4a文件失败, 输入文件无法识别), followed by the result's path on success.\n"
    "Errors and their reasons go to standard error. On a terminal a progress line\n"
    "shows the percentage, the speed (× real time), the elapsed and the remaining\n"
    "time.\n"
    "\n"
    "Options:\n"
    "  -d, --folder=FOLDER  put the results into FOLDER; every operand is an input\n"
    "      --overwrite      replace a result file that already exists\n"
    "      --skip-existing  leave a result file that already exists and count its\n"
    "                       input as done (resumes an interrupted batch)\n"
    "  -j, --jobs=N         convert up to N inputs at once, each in a process of its\n"
    "                       own (default 1)\n"
    "  -v, --verbose        show the engine's log on standard error\n"
    "      --log=FILE       append the engine's log to FILE\n"
    "      --progress       print machine-readable progress lines on standard output:\n"
    "                       'percent=P speed=S elapsed=E eta=R' (seconds; eta=-1\n"
    "                       while unknown), with 'input=K ' in front when there are\n"
    "                       several inputs (K counts the inputs from 1)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Without --overwrite or --skip-existing an existing result file is never\n"
    "replaced: that input fails and the file is named in the message.\n"
    "\n"
    "Exit status:\n"
    "  0    every input was converted (or skipped with --skip-existing)\n"
    "  1    at least one input failed\n"
    "  2    wrong arguments or options\n"
    "  130  stopped by Ctrl+C (SIGINT) or SIGTERM; the job that was running leaves\n"
    "       neither its result nor temporary files behind\n"
    "\n"
    "Examples:\n"
    "  velmora-convert holiday.mkv ~/Videos\n"
    "      writes ~/Videos/holiday.mp4 (holiday.m4a for a file with sound only)\n"
    "  velmora-convert interview.wav ~/Music interview-2024\n"
    "      writes ~/Music/interview-2024.m4a\n"
    "  velmora-convert -j 2 --skip-existing -d ~/Phone *.mkv\n"
    "      converts every .mkv file here, two at a time, passing over those\n"
    "      converted before\n";

namespace {

enum LongOnly { kOverwrite = 256, kSkipExisting, kLog, kProgress, kVersion };

const option kLongOptions[] = {
    {"folder", required_argument, nullptr, 'd'},
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"skip-existing", no_argument, nullptr, kSkipExisting},
    {"jobs", required_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"log", required_argument, nullptr, kLog},
    {"progress", no_argument, nullptr, kProgress},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The largest --jobs value taken: far more than any machine has cores.
constexpr long kMaxJobs = 256;

} // namespace

std::string DefaultName(const std::string &input)
{
    return std::filesystem::path(input).stem().string();
}

ParsedOptions ParseOptions(int argc, char **argv)
{
    ParsedOptions parsed;
    Options &o = parsed.options;
    bool folderOption = false;
    auto fail = [&](const std::string &why) {
        if (parsed.error.empty()) parsed.error = why;
    };

    opterr = 0; // the messages below name the problem themselves
    optind = 0; // a full re-initialisation of getopt (glibc)
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, ":d:j:vh", kLongOptions, &index);
        if (c == -1) break;
        switch (c) {
        case 'd':
            if (folderOption) fail("-d/--folder given twice");
            folderOption = true;
            o.folder = optarg;
            break;
        case kOverwrite:
        case kSkipExisting: {
            const ExistingTarget wanted = c == kOverwrite ? ExistingTarget::Overwrite : ExistingTarget::Skip;
            if (o.existing != ExistingTarget::Refuse && o.existing != wanted)
                fail("--overwrite and --skip-existing exclude each other");
            else
                o.existing = wanted;
            break;
        }
        case 'j': {
            errno = 0;
            char *end = nullptr;
            const long n = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > kMaxJobs)
                fail("--jobs needs a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" + optarg + "'");
            else
                o.jobs = static_cast<int>(n);
            break;
        }
        case 'v':
            o.verbose = true;
            break;
        case kLog:
            if (*optarg == '\0') fail("--log needs a file name");
            o.logFile = optarg;
            break;
        case kProgress:
            o.progress = true;
            break;
        case 'h':
            o.help = true;
            break;
        case kVersion:
            o.version = true;
            break;
        case ':':
            fail(std::string("option '") + argv[optind - 1] + "' needs a value");
            break;
        default: // '?'
            if (optopt != 0)
                fail(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            else
                fail(std::string("unknown option '") + argv[optind - 1] + "'");
            break;
        }
    }
    if (o.help || o.version) {
        parsed.error.clear();
        return parsed;
    }

    std::vector<std::string> operands(argv + optind, argv + argc);
    if (folderOption) {
        if (o.folder.empty()) fail("-d/--folder needs a folder");
        if (operands.empty()) fail("no INPUT given");
        o.inputs = operands;
    } else if (operands.size() < 2) {
        fail(operands.empty() ? "no INPUT and FOLDER given"
                              : "no FOLDER given (for several inputs: -d FOLDER INPUT...)");
    } else if (operands.size() > 3) {
        fail("too many operands: for several inputs name the folder with -d FOLDER");
    } else {
        o.inputs = {operands[0]};
        o.folder = operands[1];
        if (operands.size() == 3) {
            o.name = operands[2];
            if (o.name.empty()) fail("NAME is empty");
        }
    }
    // Two inputs of one name would write one result file.
    std::map<std::string, std::string> names;
    for (const std::string &input : o.inputs) {
        if (input.empty()) fail("an INPUT is empty");
        const auto [first, added] = names.emplace(DefaultName(input), input);
        if (!added)
            fail("'" + first->second + "' and '" + input + "' would both be converted to '" + first->first + "' in " +
                 o.folder);
    }
    return parsed;
}

} // namespace convert

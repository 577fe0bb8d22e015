/*
 * Turns the command line into a ParsedOptions value: the filled-in options plus one error text,
 * where an empty error means that they can be used. ParseOptions drives it in a fixed order: a
 * scan for file names that look like options, then the getopt_long loop that hands each option to
 * ApplyOption, then the checks that need the whole picture, in ApplyOperands. Problems do not end
 * the loop; they go through Fail, which keeps the first one, so a later --help still has its
 * chance. The getopt globals (optarg, optind, optopt, opterr) are shared by the loop and
 * ApplyOption, so optarg has to be used before the next getopt_long call replaces it. The help
 * text and the rule for default result names stand here too.
 */
#include "cli/convert/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/convert/status.h"
#include "texts/words.h"

namespace convert {

// One string literal joined from a piece per line, so each piece has to carry its own \n. Nothing
// ties it to the parser: an option that is added or changed needs its row in kLongOptions, its
// case in ApplyOption and its words here. The options --worker and --cores are not described in
// it, since a batch passes them to its own workers.
const char *const kHelpText =
    "Usage: velmora-convert [OPTION]... INPUT FOLDER [NAME]\n"
    "  or:  velmora-convert [OPTION]... -d FOLDER [INPUT]...\n"
    "Convert media files for phones and web players, without a window. A file with\n"
    "video becomes FOLDER/NAME.mp4 (H.264 Main profile, 480 pixels wide unless\n"
    "--size says otherwise, 25 fps, AAC sound); a file with sound only becomes\n"
    "FOLDER/NAME.m4a (AAC stereo, 44100 Hz, 96 kbit/s). The index of the result\n"
    "stands before its media data, so playback can start before the whole file has\n"
    "arrived.\n"
    "\n"
    "In the first form NAME defaults to INPUT's file name without its extension; a\n"
    "NAME with the result's extension (song.m4a) stands for itself, and a FOLDER\n"
    "whose last part has it (Music/song.m4a, not a folder) is the result's path. In\n"
    "the second form every INPUT, and every file listed with --from, is converted\n"
    "into FOLDER under its own name, one after another (or several at once with\n"
    "--jobs); a failed input does not stop the others, and a summary line ends the\n"
    "run. An input given twice (also through '..' or a link) is converted once. A\n"
    "FOLDER that does not exist is made, with its parents.\n"
    "\n"
    "For each input one line is printed on standard output, in the order of the\n"
    "inputs: its status text (converted, skipped, failed, stopped or not a media\n"
    "file), the input, and ' -> ' and the result when there is one:\n"
    "  converted: clips/trip.mkv -> phone/trip.mp4\n"
    "Under a Chinese locale (LC_ALL, LC_MESSAGES, LANG, and LANGUAGE as usual) the\n"
    "texts are the dialog's, followed by '：': 生成mp4文件成功, 生成mp4文件失败,\n"
    "生成m4a文件成功, 生成m4a文件失败, 输入文件无法识别 (and 已存在，跳过). Control\n"
    "characters in paths are printed as \\n, \\r, \\t or \\xHH, here and in every\n"
    "message.\n"
    "Errors, their reasons, notes and the batch's summary go to standard error,\n"
    "in the same language as the status texts. On a terminal a progress line\n"
    "shows the percentage, the speed (× real time), the elapsed and the remaining\n"
    "time.\n"
    "\n"
    "Options:\n"
    "  -d, --folder=FOLDER  put the results into FOLDER; every operand is an input\n"
    "      --overwrite      replace a result file that already exists\n"
    "      --skip-existing  leave a result file that already exists and count its\n"
    "                       input as done (resumes an interrupted batch)\n"
    "      --size=SIZE      the picture width of video results: 480 (the default),\n"
    "                       720 or 1080 pixels, or 'source' for the source's own;\n"
    "                       720, 1080 and source never make a picture wider than\n"
    "                       its source\n"
    "  -j, --jobs=N         convert up to N inputs at once (default 1); a batch's\n"
    "                       inputs are converted by N processes, each taking one\n"
    "                       input after another, so that one that crashes takes\n"
    "                       only its input down\n"
    "  -v, --verbose        show the engine's log on standard error\n"
    "      --log=FILE       append the engine's log to FILE\n"
    "      --progress       print machine-readable lines on standard output instead:\n"
    "                       'percent=P speed=S elapsed=E eta=R' (seconds; eta=-1\n"
    "                       while unknown) while an input converts, then its status\n"
    "                       line 'status=WORD', WORD one of converted, skipped,\n"
    "                       failed, not-media, stopped, with ' path=PATH' (the rest\n"
    "                       of the line) after converted and skipped, ' reason=CODE'\n"
    "                       after failed and not-media (CODE names the failure:\n"
    "                       not-found, disk-full, disk-full-temporary,\n"
    "                       file-size-limit, target-exists...; for what the batch\n"
    "                       decides: name-taken, outside-root, crashed, stalled);\n"
    "                       with 'input=K '\n"
    "                       in front when there are several inputs (K counts the\n"
    "                       inputs from 1)\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Whole libraries (with -d FOLDER):\n"
    "      --tree           mirror the folders: an input's folder, taken relative to\n"
    "                       the root, becomes a folder below FOLDER (made as needed);\n"
    "                       a folder given as INPUT stands for every media file below\n"
    "                       it, chosen by extension in any case (hidden files and\n"
    "                       folders and FOLDER itself left out); links to folders\n"
    "                       are followed, except one back to a folder it lies in,\n"
    "                       which is left out with a message. A tree converted in\n"
    "                       place (-d LIB LIB) takes no result of an input for an\n"
    "                       input, so --skip-existing resumes it\n"
    "      --root=DIR       the folder that --tree mirrors (default: the folder that\n"
    "                       holds all inputs; a folder given counts as its own)\n"
    "      --rename         give an input whose result would take the path of another\n"
    "                       input's result the name 'NAME (1)', 'NAME (2)'...\n"
    "      --from=FILE      convert the files listed in FILE too, one path a line\n"
    "                       (LF or CR LF; '-': standard input); relative paths\n"
    "                       are taken from the current folder, not FILE's\n"
    "  -0, --null           the list of --from (and that of --print-inputs) is\n"
    "                       NUL-separated, as 'find -print0' writes it\n"
    "      --shard=K/N      convert only slice K (0 to N-1) of N: the inputs at\n"
    "                       positions K, K+N, K+2N... of the whole list sorted by\n"
    "                       path, so every machine given the same list takes its own\n"
    "                       part; in a Slurm array job --array=0-(N-1), K is\n"
    "                       $SLURM_ARRAY_TASK_ID\n"
    "      --print-inputs   print the inputs (found, each once, the slice of --shard)\n"
    "                       one a line and convert nothing\n"
    "      --stall=SECONDS  end a conversion of a batch that makes no progress for\n"
    "                       SECONDS (default 600, 0: never); its input fails\n"
    "\n"
    "Without --overwrite or --skip-existing an existing result file is never\n"
    "replaced: that input fails and the file is named in the message. With\n"
    "--skip-existing a result is a file (or a link to one; a dangling link is\n"
    "none), also one that another run published while this one converted the same\n"
    "input: two batches on one folder both end well.\n"
    "\n"
    "Temporary files: each conversion writes into a private folder below $TMPDIR\n"
    "(else /tmp), removed when it ends; the result is written beside its target\n"
    "and appears under its name only when complete.\n"
    "\n"
    "A word that starts with '-' is an option: give a file whose name starts with\n"
    "'-' as ./-name, or after '--', which ends the options.\n"
    "\n"
    "Names in a batch: when the results of two inputs would have one path (the same\n"
    "name and kind in one folder), the input whose path sorts first keeps the name;\n"
    "the other fails with a message naming both, or with --rename takes the first of\n"
    "'NAME (1)', 'NAME (2)'... that no other input takes. This is decided from the\n"
    "inputs alone, before anything converts and never from what FOLDER holds, so a\n"
    "run resumed with --skip-existing over the same inputs gives every input the\n"
    "same result as the first run.\n"
    "\n"
    "Exit status:\n"
    "  0    every input was converted (or skipped with --skip-existing)\n"
    "  1    at least one input failed\n"
    "  2    a mistake on the command line, told in one line, with nothing made\n"
    "       (no folder, no file): wrong options or operands, a folder as INPUT\n"
    "       without --tree, an input folder that is not there, a --from list that\n"
    "       cannot be read, a file that reads as options, a NAME with the other\n"
    "       kind's extension\n"
    "  130  stopped by Ctrl+C (SIGINT), SIGTERM or a closed terminal (SIGHUP); the\n"
    "       job that was running leaves neither its result nor temporary files\n"
    "       behind\n"
    "\n"
    "Examples:\n"
    "  velmora-convert holiday.mkv ~/Videos\n"
    "      writes ~/Videos/holiday.mp4 (holiday.m4a for a file with sound only)\n"
    "  velmora-convert interview.wav ~/Music interview-2024\n"
    "      writes ~/Music/interview-2024.m4a\n"
    "  velmora-convert -j 2 --skip-existing -d ~/Phone *.mkv\n"
    "      converts every .mkv file here, two at a time, passing over those\n"
    "      converted before\n"
    "  velmora-convert --tree -j 4 --skip-existing -d ~/Phone ~/Videos\n"
    "      converts every media file below ~/Videos into the same folders below\n"
    "      ~/Phone (~/Videos/2024/trip.mkv becomes ~/Phone/2024/trip.mp4)\n"
    "  find ~/Music -name '*.flac' -print0 | velmora-convert -0 --from - -d out\n"
    "      converts a list of files too long for a command line\n";

namespace {

// Return values for the long options that have no letter. They start at 256, above every character
// code, because ApplyOption tells letters and these values apart in one switch; a value below that
// could collide with a letter such as 'd' (100).
enum LongOnly {
    kOverwrite = 256,
    kSkipExisting,
    kLog,
    kProgress,
    kVersion,
    kTree,
    kRoot,
    kRename,
    kFrom,
    kShard,
    kPrintInputs,
    kStall,
    // This and kCores belong to the traffic between a batch and its workers. ParseOptions refuses
    // --cores without --worker, and --worker together with operands or -d.
    kWorker,
    kCores,
    kSize,
};

// Every row has a null flag pointer, which makes getopt_long return the last column; a row with a
// letter there therefore shares its case with the short option. TakesNextWord walks the same table
// up to the row with the null name, so that row must stay last, and the required_argument column
// decides there too whether the following word is a value.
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
    {"tree", no_argument, nullptr, kTree},
    {"root", required_argument, nullptr, kRoot},
    {"rename", no_argument, nullptr, kRename},
    {"from", required_argument, nullptr, kFrom},
    {"null", no_argument, nullptr, '0'},
    {"shard", required_argument, nullptr, kShard},
    {"print-inputs", no_argument, nullptr, kPrintInputs},
    {"stall", required_argument, nullptr, kStall},
    {"worker", no_argument, nullptr, kWorker},
    {"cores", required_argument, nullptr, kCores},
    {"size", required_argument, nullptr, kSize},
    {nullptr, 0, nullptr, 0},
};

// The largest --jobs value taken: far more than any machine has cores.
constexpr long kMaxJobs = 256;
// The longest --stall: a day.
constexpr long kMaxStall = 86400;

// A whole number from `low` to `high` that is all of `text`.
bool ReadNumber(const std::string &text, long low, long high, long &value)
{
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise make a good number look bad.
    errno = 0;
    char *end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    // An empty text leaves end at the start, and "12x" leaves it at the 'x'; both are refused. The
    // tests of the first character are needed because strtol itself accepts a sign or a leading
    // space: "+4" and "-0" would otherwise pass as 4 and 0. `value` is written even when the
    // result is false, so callers may use it only after true.
    return errno == 0 && end != text.c_str() && *end == '\0' && text[0] != '-' && text[0] != '+' && text[0] != ' ' &&
           value >= low && value <= high;
}

// "K/N" with 0 <= K < N.
bool ReadShard(const std::string &text, int &index, int &count)
{
    // The split is at the first slash. In "1/2/3" the count part becomes "2/3", which ReadNumber
    // refuses because of what follows the 2.
    const size_t slash = text.find('/');
    long k = 0, n = 0;
    // The count is read first because it sets the upper limit of the index, and || guarantees that
    // order. For "3/4", n becomes 4 and k may be 0 to 3, so it passes; "4/4" fails on k. A count
    // of 0 fails on its own lower limit, so n - 1 is not negative when it is used.
    if (slash == std::string::npos || !ReadNumber(text.substr(slash + 1), 1, INT_MAX, n) ||
        !ReadNumber(text.substr(0, slash), 0, n - 1, k))
        return false;
    // The results are stored only after both parts have passed, so a refused slice leaves the
    // caller's values as they were. The casts lose nothing: n is at most INT_MAX and k is below n.
    index = static_cast<int>(k);
    count = static_cast<int>(n);
    return true;
}

} // namespace

// Only the last extension goes, and the folders before the name go with it: "clips/trip.mkv" gives
// "trip", and "a.b.wav" gives "a.b". A name whose only dot is its first character, such as
// ".hidden", has no extension for std::filesystem and stays whole.
std::string DefaultName(const std::string &input)
{
    return std::filesystem::path(input).stem().string();
}

namespace {

// Keeps the first problem found: the one the user is told about.
void Fail(std::string &error, const std::string &why)
{
    // An empty string stands for "no error so far", so `why` must not be empty, or the problem
    // would go unnoticed.
    if (error.empty()) error = why;
}

// One option as getopt_long returned it (`c`, optarg, optopt, optind).
void ApplyOption(int c, char **argv, Options &o, bool &folderOption, std::string &error)
{
    auto fail = [&](const std::string &why) { Fail(error, why); };
    switch (c) {
    case 'd':
        // The flag is tested rather than o.folder, because -d with an empty value has also been
        // given. The same flag later selects the form of the command line in ApplyOperands.
        if (folderOption) fail(Words(texts::ConvertMessage::FolderGivenTwice));
        folderOption = true;
        o.folder = optarg;
        break;
    case kOverwrite:
    case kSkipExisting: {
        const ExistingTarget wanted = c == kOverwrite ? ExistingTarget::Overwrite : ExistingTarget::Skip;
        // Refuse means that neither option has been seen. Repeating the same option is accepted;
        // the opposite one is an error and leaves the first choice in place.
        if (o.existing != ExistingTarget::Refuse && o.existing != wanted)
            fail(Words(texts::ConvertMessage::OverwriteOrSkip));
        else
            o.existing = wanted;
        break;
    }
    case 'j': {
        long n = 0;
        // A refused number leaves o.jobs alone. With kMaxJobs at 256, "256" is taken, while "0",
        // "257" and "4x" are reported together with the limit.
        if (!ReadNumber(optarg, 1, kMaxJobs, n))
            fail(Words(texts::ConvertMessage::JobsNeedsNumber, {std::to_string(kMaxJobs), optarg}));
        else
            o.jobs = static_cast<int>(n);
        break;
    }
    case kTree:
        o.tree = true;
        break;
    case kRoot:
        // "--root=" delivers an empty value. It has to be caught here, because ApplyOperands takes
        // an empty o.root to mean that the option was not given and would say nothing.
        if (*optarg == '\0') fail(Words(texts::ConvertMessage::RootNeedsFolder));
        o.root = optarg;
        break;
    case kRename:
        o.rename = true;
        break;
    case kFrom:
        // An empty o.fromFile means "not given yet". When an empty value comes first, the next
        // line reports it, and Fail then keeps that message whatever follows.
        if (!o.fromFile.empty()) fail(Words(texts::ConvertMessage::FromGivenTwice));
        if (*optarg == '\0') fail(Words(texts::ConvertMessage::FromNeedsFile));
        o.fromFile = optarg;
        break;
    case '0':
        o.nulSeparated = true;
        break;
    case kStall: {
        long seconds = 0;
        // Unlike --jobs, the lower limit is 0, which is a real setting here: it turns the time
        // limit off.
        if (!ReadNumber(optarg, 0, kMaxStall, seconds))
            fail(Words(texts::ConvertMessage::StallNeedsSeconds, {std::to_string(kMaxStall), optarg}));
        else
            o.stall = static_cast<int>(seconds);
        break;
    }
    case kWorker:
        o.worker = true;
        break;
    case kCores: {
        // A worker's share of the batch's processors, from the batch.
        long n = 0;
        // The lower limit of 1 matters beyond the range check: ParseOptions reads a nonzero
        // o.cores as the sign that the option was given.
        if (!ReadNumber(optarg, 1, 4096, n))
            fail(std::string("--cores needs a whole number from 1 to 4096, not '") + optarg + "'");
        else
            o.cores = static_cast<unsigned>(n);
        break;
    }
    case kPrintInputs:
        o.printInputs = true;
        break;
    case kShard:
        if (!ReadShard(optarg, o.shardIndex, o.shardCount))
            fail(Words(texts::ConvertMessage::ShardNeedsSlice, {optarg}));
        break;
    case 'v':
        o.verbose = true;
        break;
    case kLog:
        if (*optarg == '\0') fail(Words(texts::ConvertMessage::LogNeedsFile));
        o.logFile = optarg;
        break;
    case kProgress:
        o.progress = true;
        break;
    case kSize:
        if (!ParseVideoSize(optarg, &o.size)) fail(Words(texts::ConvertMessage::SizeNeedsSize, {optarg}));
        break;
    case 'h':
        o.help = true;
        break;
    case kVersion:
        o.version = true;
        break;
    // getopt_long reports a missing value as ':' only because the option string in ParseOptions
    // begins with a colon; without it the case would arrive as '?'. A value can be missing only at
    // the end of the command line, and optind has by then passed the word, so optind - 1 names it,
    // as in "-vj".
    case ':':
        fail(Words(texts::ConvertMessage::OptionNeedsValue, {argv[optind - 1]}));
        break;
    default: // '?'
        if (optopt != 0)
            fail(Words(texts::ConvertMessage::UnknownOption, {std::string("-") + static_cast<char>(optopt)}));
        else
            fail(Words(texts::ConvertMessage::UnknownOption, {argv[optind - 1]}));
        break;
    }
}

// The operands and the options that depend on the form, once every option
// is read.
void ApplyOperands(const std::vector<std::string> &operands, bool folderOption, Options &o, std::string &error)
{
    auto fail = [&](const std::string &why) { Fail(error, why); };
    o.folderForm = folderOption;
    // Only one option is named, the first in the order of this chain and not of the command line:
    // with "--rename --tree a.mkv out" the message is about --tree.
    if (!folderOption) {
        // The options of a batch need its form.
        const char *batchOnly = o.tree                ? "--tree"
                                : !o.root.empty()     ? "--root"
                                : o.rename            ? "--rename"
                                : !o.fromFile.empty() ? "--from"
                                : o.shardCount > 1    ? "--shard"
                                : o.printInputs       ? "--print-inputs"
                                                      : nullptr;
        if (batchOnly) fail(Words(texts::ConvertMessage::NeedsFolderForm, {batchOnly}));
    }
    // This holds in both forms. Without -d the check above has already recorded its message, and
    // Fail keeps that one.
    if (!o.root.empty() && !o.tree) fail(Words(texts::ConvertMessage::RootNeedsTree));
    // The separator applies to the list read and to the list printed, so either of the two options
    // is enough to give it a meaning.
    if (o.nulSeparated && o.fromFile.empty() && !o.printInputs) fail(Words(texts::ConvertMessage::NullNeedsList));
    if (folderOption) {
        if (o.folder.empty()) fail(Words(texts::ConvertMessage::FolderNeedsFolder));
        // A list file can stand in for operands. Whether it holds any paths is not looked at here.
        if (operands.empty() && o.fromFile.empty()) fail(Words(texts::ConvertMessage::NoInput));
        o.inputs = operands;
    } else if (operands.size() < 2) {
        // One operand is taken for the input, so the message then speaks of the missing folder;
        // with none, both are missing.
        fail(Words(operands.empty() ? texts::ConvertMessage::NoInputAndFolder : texts::ConvertMessage::NoFolder));
    } else if (operands.size() > 3) {
        fail(Words(texts::ConvertMessage::TooManyOperands));
    } else {
        o.inputs = {operands[0]};
        o.folder = operands[1];
        if (operands.size() == 3) {
            o.name = operands[2];
            // An omitted NAME leaves o.name empty, so an empty third operand would look the same
            // afterwards. It is refused here, while the two can still be told apart.
            if (o.name.empty()) fail(Words(texts::ConvertMessage::EmptyName));
        }
    }
    // Runs for both forms, after o.inputs is filled. An empty operand typically comes from an
    // unset shell variable in quotes.
    for (const std::string &input : o.inputs)
        if (input.empty()) fail(Words(texts::ConvertMessage::EmptyInput));
}

// Whether `word` is an option whose value is the next word ("-d", "-vj",
// "--folder", "--fol").
bool TakesNextWord(const std::string &word)
{
    // A lone "-" is an operand to getopt, not an option, so it takes no value.
    if (word.size() < 2 || word[0] != '-') return false;
    if (word[1] != '-') {
        // In a cluster of letters only the last can take the next word, and only if all before it
        // are flags without a value. For "-vj" the loop passes 'v' and the last letter 'j' gives
        // true. For "-dv" it stops at 'd', whose value is the "v" in the same word. A new short
        // option has to be entered here or in the line after the loop as well as in the option
        // string.
        for (size_t i = 1; i + 1 < word.size(); ++i)
            if (std::string("vh0").find(word[i]) == std::string::npos) return false;
        return word.back() == 'd' || word.back() == 'j';
    }
    // The word "--" ends the options, and "--folder=out" carries its value with it.
    if (word.size() == 2 || word.find('=') != std::string::npos) return false;
    // rfind with position 0 tests for a prefix, since getopt_long accepts shortened names: "--fol"
    // matches "folder". A prefix shared by several options, such as "--s", counts as soon as one
    // of them needs a value; getopt_long later reports it as ambiguous.
    for (const option *o = kLongOptions; o->name; ++o)
        if (o->has_arg == required_argument && std::string(o->name).rfind(word.substr(2), 0) == 0) return true;
    return false;
}

// A word before "--" that starts with '-' and yet names a file: it would be
// read as options ("-dash first.wav" as -d "ash first.wav"). Empty when
// there is none.
std::string FileLikeAnOption(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        // A word that is the value of the option before it is left out: in "-d -out", "-out" is
        // the folder's name and not a cluster of options. The test of i keeps the program's own
        // name from being taken for such an option.
        if (word.size() < 2 || word[0] != '-' || (i > 1 && TakesNextWord(argv[i - 1]))) continue;
        struct stat s {};
        // lstat looks at the name itself, so a link that leads nowhere counts as a file too. Being
        // a valid option does not exempt a word: where the current folder holds a file named "-v",
        // the word "-v" is reported. Words that name nothing are left to getopt_long.
        if (lstat(word.c_str(), &s) == 0) return word;
    }
    return {};
}

} // namespace

ParsedOptions ParseOptions(int argc, char **argv)
{
    ParsedOptions parsed;
    Options &o = parsed.options;
    bool folderOption = false;

    // This has to come before getopt_long, which by default moves the operands behind the options
    // within argv; the scan depends on each word still standing next to its neighbour. It also
    // returns before --help is seen, so this error wins over a request for help.
    const std::string dashed = FileLikeAnOption(argc, argv);
    if (!dashed.empty()) {
        parsed.error = Words(texts::ConvertMessage::FileReadsAsOptions, {Printable(dashed)});
        return parsed;
    }

    opterr = 0; // the messages below name the problem themselves
    // Without this a second call would go on from where the previous one stopped instead of
    // starting at the first word.
    optind = 0; // a full re-initialisation of getopt (glibc)
    for (;;) {
        int index = -1;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the command line is read once, at start, before any thread.
        const int c = getopt_long(argc, argv, ":d:j:vh0", kLongOptions, &index);
        if (c == -1) break;
        ApplyOption(c, argv, o, folderOption, parsed.error);
    }
    // Help and version win over mistakes made elsewhere on the line, so "--bogus --help" shows the
    // help. The test comes before the operands are checked, because "-h" alone would otherwise
    // fail for want of an input.
    if (o.help || o.version) {
        parsed.error.clear();
        return parsed;
    }

    // Once getopt_long has returned -1, optind is the index of the first operand; a "--" that
    // ended the options is already passed.
    const std::vector<std::string> operands(argv + optind, argv + argc);
    // The batch gives its workers their share; nobody else takes it.
    if (o.cores && !o.worker) {
        Fail(parsed.error, "unknown option '--cores' (see velmora-convert --help)");
        return parsed;
    }
    // A worker leaves before ApplyOperands, which would report the missing input and folder. An
    // error recorded while the options were read is still in parsed.error and goes back with it.
    if (o.worker) {
        // Its inputs come from the batch that started it.
        if (!operands.empty() || folderOption) Fail(parsed.error, "--worker takes no inputs and no folder");
        return parsed;
    }
    ApplyOperands(operands, folderOption, o, parsed.error);
    return parsed;
}

} // namespace convert

// The report file's name template, its settings text and the quoting of the
// command line written into it.
//
// Input: 24 bytes of broken-down time (six 32-bit fields), then three
// NUL-separated texts: the name template, the settings ("file=...:level=...")
// and one command-line argument.
#include "fuzz_common.h"

#include "engine/logging.h"
#include "engine/run.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Prints the failed check with the text behind it, then aborts, because the fuzzer records an
// input only when the process dies.
[[noreturn]] void Fail(const char *what, const std::string &text)
{
    std::fprintf(stderr, "report check failed: %s (\"%s\")\n", what, text.c_str());
    std::abort();
}

// Undoes QuoteReportArgument: "..." with \\, \", \$, \` and \xHH.
bool Unquote(const std::string &quoted, std::string &out)
{
    out.clear();
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
    // Stops before the last character, which is the closing quote checked above.
    for (size_t i = 1; i + 1 < quoted.size(); i++) {
        char c = quoted[i];
        if (c == '"') return false; // unescaped quote inside
        if (c == '\\') {
            // The escaped character must lie before the closing quote: in the three characters "\"
            // the backslash is followed by nothing but that quote, so the text is rejected.
            if (i + 2 >= quoted.size()) return false;
            c = quoted[++i];
            if (c == 'x') {
                // Here i stands on the x, and both hex digits must come before the closing quote.
                // \x0A gives the single byte 10.
                if (i + 3 >= quoted.size()) return false;
                out += char(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
                i += 2;
                continue;
            }
            if (c != '\\' && c != '"' && c != '$' && c != '`') return false;
        }
        out += c;
    }
    return true;
}

void CheckQuoting(const std::string &argument)
{
    std::string quoted;
    QuoteReportArgument(quoted, argument.c_str());
    for (unsigned char c : quoted)
        if (c < 0x20 || c > 0x7E) Fail("unprintable byte in the quoted argument", quoted);
    // An argument may come back unchanged only if it holds no space, quote, dollar sign, backtick
    // or backslash.
    if (quoted == argument) {
        if (quoted.find_first_of(" \"$`\\'") != std::string::npos) Fail("a shell character left unquoted", quoted);
        return;
    }
    std::string back;
    if (!Unquote(quoted, back) || back != argument) Fail("quoting does not give the argument back", quoted);
}

void CheckTemplate(const std::string &name_template, const struct tm &t)
{
    std::string name;
    const int ret = ExpandReportTemplate(name, name_template.c_str(), t);
    // A name that grows too long is a valid outcome, and the name is then not looked at.
    if (ret == AVERROR(ENAMETOOLONG)) return;
    if (ret != 0) Fail("unexpected result", name_template);
    if (name.size() >= PATH_MAX) Fail("name beyond PATH_MAX", name_template);
    // Without "%t" and "%p" the name is the template with "%%" as '%' and
    // any other '%' pair dropped.
    if (name_template.find("%t") == std::string::npos && name_template.find("%p") == std::string::npos) {
        // Worked example: "a%%b%c" gives "a%b", and a lone '%' at the end adds nothing. A template
        // such as "%%t" contains "%t" as text, so it never gets here.
        std::string expected;
        for (size_t i = 0; i < name_template.size(); i++) {
            if (name_template[i] != '%') {
                expected += name_template[i];
            } else if (i + 1 < name_template.size()) {
                if (name_template[++i] == '%') expected += '%';
            }
        }
        if (name != expected) Fail("plain template expanded wrongly", name_template);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct tm t {};
    int32_t fields[6] = {};
    // With fewer than 24 bytes the fields stay zero and the whole input goes to the texts.
    if (size >= sizeof fields) {
        std::memcpy(fields, data, sizeof fields);
        data += sizeof fields;
        size -= sizeof fields;
    }
    // The values are not brought into calendar range, so the expansion also meets negative and
    // huge fields.
    t.tm_year = fields[0];
    t.tm_mon = fields[1];
    t.tm_mday = fields[2];
    t.tm_hour = fields[3];
    t.tm_min = fields[4];
    t.tm_sec = fields[5];

    std::string texts[3];
    int which = 0;
    // The third NUL ends the reading and later bytes are ignored; with fewer NULs the remaining
    // texts stay empty.
    for (size_t i = 0; i < size && which < 3; i++) {
        if (data[i] == 0) {
            which++;
        } else {
            texts[which] += char(data[i]);
        }
    }
    CheckTemplate(texts[0], t);
    CheckQuoting(texts[2]);

    std::string name_template = "%p-%t.log";
    int level = AV_LOG_DEBUG;
    try {
        ParseReportSettings(texts[1].c_str(), name_template, level);
        CheckTemplate(name_template, t);
    } catch (const EngineExit &) {
        // An invalid level ends the run.
    }
    return 0;
}

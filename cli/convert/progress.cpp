/*
 * Turns a job's raw progress into percent, speed and remaining time, and presents that sample in
 * two ways: a key=value line that can be parsed back, and a line fitted to a terminal's width. The
 * terminal line is measured in columns rather than bytes, so the UTF-8 helpers decide where a
 * label may be cut. LiveLines then redraws a block of such lines in place, relying on the number
 * of lines it drew last and on the cursor staying at the end of that block.
 */
#include "cli/convert/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cli/convert/status.h"
#include "texts/words.h"

namespace convert {

// Media position over duration gives the fraction when both are above zero; otherwise the item
// count does, but only with more than one item.
ProgressSample SampleProgress(const JobProgress &progress, double elapsed)
{
    ProgressSample sample;
    sample.elapsed = elapsed;
    double fraction = 0;
    if (progress.duration_us > 0 && progress.position_us > 0)
        fraction = static_cast<double>(progress.position_us) / static_cast<double>(progress.duration_us);
    else if (progress.total > 1 && progress.current > 0)
        fraction = static_cast<double>(progress.current) / progress.total;
    fraction = std::clamp(fraction, 0.0, 1.0);
    sample.percent = 100 * fraction;
    if (elapsed > 0 && progress.position_us > 0)
        sample.speed = static_cast<double>(progress.position_us) / 1e6 / elapsed;
    // Assumes the rest runs at the average pace so far: 30 s for a quarter gives 30 * 0.75 / 0.25
    // = 90 s. With no fraction or no elapsed time, eta keeps its initial value.
    if (fraction >= 1)
        sample.eta = 0;
    else if (fraction > 0 && elapsed > 0)
        sample.eta = elapsed * (1 - fraction) / fraction;
    return sample;
}

std::string MachineLine(const ProgressSample &sample)
{
    char text[128];
    std::snprintf(text, sizeof text, "percent=%.1f speed=%.2f elapsed=%.1f eta=%.1f", sample.percent, sample.speed,
                  sample.elapsed, sample.eta < 0 ? -1.0 : sample.eta);
    return text;
}

// Words after the first may come in any order, and an unknown key is accepted if its value is a
// number. `sample` is written only on success.
bool ParseMachineLine(const std::string &line, ProgressSample &sample)
{
    if (line.rfind("percent=", 0) != 0) return false;
    ProgressSample read;
    std::istringstream words(line);
    std::string word;
    int seen = 0;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) return false;
        const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
        char *end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0') return false;
        if (key == "percent")
            read.percent = number, seen |= 1;
        else if (key == "speed")
            read.speed = number, seen |= 2;
        else if (key == "elapsed")
            read.elapsed = number, seen |= 4;
        else if (key == "eta")
            read.eta = number, seen |= 8;
    }
    // Each known key sets one bit, 1 + 2 + 4 + 8 = 15, so a line lacking one of the four is
    // refused.
    if (seen != 15) return false;
    sample = read;
    return true;
}

std::string ClockText(double seconds)
{
    // Rounds before splitting, so 59.6 becomes 60 and shows as 1:00, not 0:60. Negative input
    // gives 0:00.
    const long total = seconds > 0 ? std::lround(seconds) : 0;
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

namespace {

// Decodes the UTF-8 character at text[at] and moves `at` past it (a stray
// byte counts as one character).
char32_t NextCharacter(const std::string &text, size_t &at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at++]);
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t c = extra == 3 ? lead & 0x07 : extra == 2 ? lead & 0x0F : extra == 1 ? lead & 0x1F : lead;
    // Stops at the first byte that is no continuation byte, so a cut-off sequence does not swallow
    // the character after it.
    for (int i = 0; i < extra && at < text.size() && (text[at] & 0xC0) == 0x80; i++) c = (c << 6) | (text[at++] & 0x3F);
    return c;
}

// Terminal columns of one character: two for the wide East Asian ranges
// (CJK, Hangul, full-width forms), one for the rest; no locale needed.
size_t CharacterColumns(char32_t c)
{
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

size_t Columns(const std::string &text)
{
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) columns += CharacterColumns(NextCharacter(text, at));
    return columns;
}

// Drops whole characters from the front until `text` fits `columns`.
std::string KeepEnd(const std::string &text, size_t columns)
{
    // Dropping a two-column character can leave the result one column short of the limit.
    size_t have = Columns(text);
    size_t at = 0;
    while (have > columns && at < text.size()) have -= CharacterColumns(NextCharacter(text, at));
    return text.substr(at);
}

} // namespace

ClockWords UserClockWords()
{
    // Passing "%1" as its own argument keeps the placeholder in the text, for TerminalLine to
    // replace with the clock.
    return {Words(texts::ConvertMessage::Elapsed, {"%1"}), Words(texts::ConvertMessage::Left, {"%1"})};
}

std::string TerminalLine(const std::string &label, const ProgressSample &sample, size_t width, const ClockWords &words)
{
    auto worded = [](const std::string &text, const std::string &clock) {
        std::string line = text;
        const size_t at = line.find("%1");
        if (at != std::string::npos) line.replace(at, 2, clock);
        return line;
    };
    char numbers[32];
    // Rounded down, so 99.6 shows as 99% and 100% appears only at the end.
    if (sample.speed > 0)
        std::snprintf(numbers, sizeof numbers, "  %3.0f%%  %.1f×  ", std::floor(sample.percent), sample.speed);
    else
        std::snprintf(numbers, sizeof numbers, "  %3.0f%%  ", std::floor(sample.percent));
    std::string tail = numbers + worded(words.elapsed, ClockText(sample.elapsed));
    if (sample.speed > 0) tail += "  " + worded(words.left, sample.eta < 0 ? "?" : ClockText(sample.eta));
    const size_t tailColumns = Columns(tail);
    if (tailColumns >= width) return KeepEnd(tail, width);
    std::string name = label;
    const size_t room = width - tailColumns;
    // The label loses its front, keeping the end of a path visible: with 10 columns of room, "…"
    // takes one and the last 9 stay.
    if (Columns(name) > room) name = room > 1 ? "…" + KeepEnd(name, room - 1) : KeepEnd(name, room);
    return name + tail;
}

LiveLines::LiveLines(std::FILE *terminal) : m_terminal(terminal) {}

LiveLines::~LiveLines()
{
    clear();
}

size_t LiveLines::width() const
{
    // Falls back to 80 columns when the size cannot be read or is reported as zero.
    winsize size{};
    if (ioctl(fileno(m_terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void LiveLines::clear()
{
    if (m_drawn == 0) return;
    std::string erase = "\r\033[K";
    // The cursor rests on the last line drawn, so three lines need two moves up.
    for (size_t i = 1; i < m_drawn; i++) erase += "\033[A\033[K";
    std::fputs(erase.c_str(), m_terminal);
    std::fflush(m_terminal);
    m_drawn = 0;
}

void LiveLines::show(const std::vector<std::string> &lines)
{
    // One write per redraw, so the terminal never shows half a frame.
    std::string frame = "\r\033[K";
    for (size_t i = 1; i < m_drawn; i++) frame += "\033[A\033[K";
    // No newline follows the last line, since the next erase starts from that row. A line that
    // wrapped or held a newline would upset the count in m_drawn.
    for (size_t i = 0; i < lines.size(); i++) frame += (i ? "\n" : "") + lines[i];
    std::fputs(frame.c_str(), m_terminal);
    std::fflush(m_terminal);
    m_drawn = lines.size();
}

} // namespace convert

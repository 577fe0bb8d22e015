// Progress of a conversion as velmora-convert shows it: a live line on a
// terminal, or machine-readable lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "job/job.h"

namespace convert {

struct ProgressSample {
    double percent = 0; // 0..100
    double speed = 0;   // media seconds converted per second of wall time; 0 while unknown
    double elapsed = 0; // seconds since the job started
    double eta = -1;    // seconds left; -1 while unknown
};

// A sample from the job's progress `elapsed` seconds into the job. The
// position in media time is used when the input's duration is known, else
// the engine's own scale.
ProgressSample SampleProgress(const JobProgress &progress, double elapsed);

// "percent=42.0 speed=3.50 elapsed=2.0 eta=2.8"
std::string MachineLine(const ProgressSample &sample);
// Reads a MachineLine back; false when `line` is not one.
bool ParseMachineLine(const std::string &line, ProgressSample &sample);

// "0:07", "12:04", "1:02:03"
std::string ClockText(double seconds);

// The words around the clocks of a terminal line, %1 standing for the
// clock: "%1 elapsed" and "%1 left" in English.
struct ClockWords {
    std::string elapsed;
    std::string left;
};
// Those words in the user's language.
ClockWords UserClockWords();

// "LABEL  42%  3.5×  0:02 elapsed  0:03 left", cut to at most `width`
// columns (the label loses its start first).
std::string TerminalLine(const std::string &label, const ProgressSample &sample, size_t width, const ClockWords &words);

// Lines redrawn in place at the bottom of a terminal. Anything else printed
// to the same terminal must be printed after clear(); the next show() draws
// the lines again below it.
class LiveLines {
public:
    explicit LiveLines(std::FILE *terminal);
    ~LiveLines();
    LiveLines(const LiveLines &) = delete;
    LiveLines &operator=(const LiveLines &) = delete;

    void show(const std::vector<std::string> &lines);
    void clear();
    // Columns of the terminal (80 when it cannot be asked).
    size_t width() const;

private:
    std::FILE *m_terminal;
    size_t m_drawn = 0;
};

} // namespace convert

// velmora-convert: converts media files for phones and web players without a
// window, with the same job as the dialog. See kHelpText (--help) for the
// command line and the exit statuses.
#include <cstdio>
#include <string>

#include "cli/convert/batch.h"
#include "cli/convert/log.h"
#include "cli/convert/options.h"
#include "cli/convert/plan.h"
#include "cli/convert/single.h"
#include "cli/convert/status.h"
#include "cli/convert/worker.h"

int main(int argc, char **argv)
{
    using namespace convert;
    // Before anything else: a stop from now on ends the program cleanly.
    InstallStopHandlers();
    ParsedOptions parsed = ParseOptions(argc, argv);
    Options &options = parsed.options;
    // A mistake on the command line: one line, exit 2, nothing made.
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "velmora-convert: %s\n", parsed.error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora-convert %s\n", VELMORA_VERSION);
        return 0;
    }
    std::string error;
    if (!RouteLog(options.verbose, options.logFile, error)) {
        std::fprintf(stderr, "velmora-convert: %s\n", error.c_str());
        return 2;
    }
    if (StopSignal()) return 130;

    if (options.worker) return RunWorker(options);
    if (options.folderForm) return ConvertBatch(options);
    if (!SettleSingle(options, error)) {
        std::fprintf(Messages(), "velmora-convert: %s\n", error.c_str());
        return 2;
    }
    if (!MakeFolder(options.folder, error)) {
        std::fprintf(Messages(), "velmora-convert: %s: %s\n", Printable(options.folder).c_str(), error.c_str());
        return 1;
    }
    switch (ConvertOne(options, options.inputs[0], options.name)) {
    case Outcome::Converted:
    case Outcome::Skipped:
        return 0;
    case Outcome::Stopped:
        return 130;
    case Outcome::Failed:
        break;
    }
    return 1;
}

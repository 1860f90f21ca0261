/*
 * Sets up signal handling and logging, then parses the command line. It either prints the --scan
 * report, or checks the ADC mode and hands the arguments to the server. Each path's status becomes
 * the exit code. A parse failure exits with the status parse_args chose.
 */
#include "args.h"
#include "log.h"
#include "startup.h"

#include <csignal>

int main(int argc, char** argv) {
    // A client that closes its connection must give a write error, not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    morvane_common::log::init_from_env();

    auto parsed = morvane::parse_args(argc, argv);
    if (!parsed)
        return parsed.error().status;
    const morvane::Args& args = parsed.value();

    // --scan returns before the ADC mode is checked, so a bad --adc-mode does not stop a scan.
    if (args.scan)
        return morvane::run_scan(args);

    auto& log = morvane_common::log::get("morvane");
    const auto adc_mode = morvane::parse_adc_mode(args.adc_mode);
    if (!adc_mode) {
        log.error("Unknown --adc-mode '{}'. Use 'digital', 'analog' or one letter D or A per byte "
                  "of a frame, such as 'DA'.",
                  args.adc_mode);
        return 1;
    }
    // Pattern mode and serial appear in the startup line only when they were given.
    log.info("Morvane server starting: driver={}, port={}, adc_mode={}{}{}", args.driver, args.port,
             adc_mode->name(),
             args.pattern_mode ? ", pattern_mode=" + *args.pattern_mode : std::string(),
             args.serial ? ", serial=" + *args.serial : std::string());

    return morvane::run_server(args, *adc_mode);
}

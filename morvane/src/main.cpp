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

    auto& log = morvane_common::log::get("morvane");
    const auto analog_mode = morvane::parse_adc_mode(args.adc_mode);
    if (!analog_mode) {
        log.error("Unknown --adc-mode '{}'. Use 'digital' or 'analog'.", args.adc_mode);
        return 1;
    }
    log.info("Morvane server starting: driver={}, port={}, adc_mode={}{}{}", args.driver, args.port,
             morvane::adc_mode_name(*analog_mode),
             args.pattern_mode ? ", pattern_mode=" + *args.pattern_mode : std::string(),
             args.serial ? ", serial=" + *args.serial : std::string());

    return morvane::run_server(args, *analog_mode);
}

/*
 * Parses and checks the command line with CLI11 into Args, turning help, version and usage errors
 * into an ExitRequest that carries the exit status. The port is kept as text and checked during
 * parsing, so a bad value is reported by the parser itself, and is converted only after parsing
 * succeeds. Also reads an --adc-mode text into an AdcMode, names that mode back, and builds the
 * version text.
 */
#include "args.h"

#include <CLI/CLI.hpp>
#include <libsigrok/libsigrok.h>

#include <arpa/inet.h>

#include <charconv>
#include <iostream>

namespace morvane {

namespace {

// Decimal digits only: strtoull's octal and hex forms would read "010" as 8.
std::optional<std::uint32_t> parse_decimal_port(std::string_view text)
{
    // Rejects empty text and anything with a sign, space or other non-digit, such as "+80" or "
    // 80", before from_chars sees it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A long run of digits overflows uint32 and sets ec; "70000" fits but exceeds 65535; both give
    // none.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return value;
}

std::string check_port(const std::string& text)
{
    const auto port = parse_decimal_port(text);
    if (!port)
        return "PORT must be a decimal integer from 0 to 65535: " + text;
    // The data connection listens one above the command port.
    if (*port == 65535)
        return "PORT 65535 leaves no room for the data port (PORT + 1 would be out of range)";
    return {};
}

std::string check_listen_address(const std::string& text)
{
    in_addr address{};
    // inet_pton returns 1 only for a valid dotted IPv4 address, so names such as "localhost" and
    // IPv6 text are refused.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return "ADDRESS must be a dotted IPv4 address such as 127.0.0.1: " + text;
    return {};
}

}  // namespace

morvane_common::Result<Args, ExitRequest> parse_args(int argc, const char* const* argv)
{
    Args args;
    // The option works on text seeded with the default, so help shows 10101 and the conversion
    // after parsing also works when -p is absent.
    std::string port_text = std::to_string(args.port);
    std::string pattern_mode;
    std::string serial;

    CLI::App app("Morvane server for Orlith", "morvane");
    app.add_option("-d,--driver", args.driver, "Sigrok driver name")
        ->type_name("DRIVER")
        ->capture_default_str();
    app.add_option("-p,--port", port_text, "TCP port for twinlan transport")
        ->type_name("PORT")
        ->capture_default_str()
        ->check(CLI::Validator(check_port, ""));
    app.add_option("--listen", args.listen,
                   "IPv4 address to listen on, such as 127.0.0.1 for this machine only "
                   "(default: every address)")
        ->type_name("ADDRESS")
        ->check(CLI::Validator(check_listen_address, ""));
    // The option pointer is kept so count() can tell an omitted option from an empty value;
    // args.pattern_mode stays none when omitted.
    auto* pattern = app.add_option("--pattern-mode", pattern_mode,
                                   R"(Pattern mode: Normal, "USB connection test", Emulation)")
                        ->type_name("PATTERN_MODE");
    app.add_option("--adc-mode", args.adc_mode,
                   R"(ADC mode: "digital" (default) treats each channel as a digital line; )"
                   R"("analog" groups every 8 digital lines into one 8-bit ADC channel. )"
                   "Fixed at startup \u2014 client adapts on connect via CHANS? response. "
                   R"(Mixed: one letter per byte of a frame, "D" for its 8 digital lines, )"
                   R"("A" for one 8-bit ADC channel, such as "DA"; LAYOUT? describes it)")
        ->type_name("ADC_MODE")
        ->capture_default_str();
    auto* serial_option =
        app.add_option("--serial", serial,
                       "Serial number of the analyzer to open (default: the first one found)")
            ->type_name("SERIAL")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    return text.empty() ? std::string("SERIAL must not be empty") : std::string();
                },
                ""));
    app.add_flag("--scan", args.scan,
                 "List the attached analyzers (model, serial, USB bus.address) and whether this "
                 "user may open them, and exit");
    app.set_version_flag("--version", version_text, "Print the versions of morvane and libsigrok and exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        // --help or --version: printed on standard output.
        return morvane_common::fail(ExitRequest{app.exit(done, std::cout, std::cerr)});
    } catch (const CLI::ParseError& error) {
        // Prints the usage error; the status returned is 2 whatever app.exit reports.
        app.exit(error, std::cout, std::cerr);
        return morvane_common::fail(ExitRequest{2});
    }

    // check_port accepted this text during parsing, and the default text is the decimal of
    // args.port, so the parse here yields a value.
    args.port = static_cast<std::uint16_t>(*parse_decimal_port(port_text));
    if (pattern->count() > 0)
        args.pattern_mode = pattern_mode;
    if (serial_option->count() > 0)
        args.serial = serial;
    return args;
}

std::optional<AdcMode> parse_adc_mode(std::string_view text)
{
    if (text == "digital" || text == "la")
        return AdcMode{AdcMode::Kind::Digital, {}};
    if (text == "analog" || text == "8bit")
        return AdcMode{AdcMode::Kind::Analog, {}};
    // Any other text is a mixed layout of D and A letters: "DA" gives two bytes, while "DX" or an
    // empty text gives none.
    if (text.empty() || text.find_first_not_of("DA") != std::string_view::npos)
        return std::nullopt;
    AdcMode mode{AdcMode::Kind::Mixed, {}};
    for (const char letter : text)
        mode.bytes.push_back(static_cast<morvane_common::ByteKind>(letter));
    return mode;
}

std::string AdcMode::name() const
{
    switch (kind) {
    case Kind::Digital:
        return "digital";
    case Kind::Analog:
        return "analog";
    case Kind::Mixed:
        break;
    }
    std::string letters;
    for (const auto byte : bytes)
        letters += static_cast<char>(byte);
    return letters;
}

std::string version_text()
{
    return std::string("morvane ") + MORVANE_VERSION + "\nlibsigrok " +
           sr_package_version_string_get();
}

}  // namespace morvane

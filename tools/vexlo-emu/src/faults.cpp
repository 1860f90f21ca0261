/*
 * Turns fault specs of the form name:N:M into a Faults record and answers the device models'
 * questions about which block, register or URB submission a fault hits. add splits a spec at its
 * colons and parses every piece after the name as a number. It then matches the name together with
 * how many numbers it got; an unknown name or a wrong count falls through to one error that quotes
 * kFaultHelp. Repeated add calls accumulate: list faults append an entry, flags stay set, and
 * stall and unplug keep the last value given. The query methods only read what add stored, and an
 * entry without an NTH matches every occurrence.
 */
#include "vexlo_emu/faults.h"

#include <algorithm>
#include <charconv>

#include "vexlo_usb_ids.h"

namespace vexlo_emu {
namespace {

using morvane_common::fail_with;

// Decimal, or hexadecimal with a 0x prefix.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The empty check also covers a bare "0x". from_chars fails on a value beyond 64 bits or on a
    // sign, and the end check rejects leftover characters, so "12ms" or "-1" are refused instead
    // of yielding part of a number.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps every piece, empty ones included: "a::b" gives "a", "", "b", and an empty spec gives one
// empty piece, so parts[0] always exists. An empty piece after the name then fails parse_number,
// which makes "stall:" an error.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

// One text serves both the unknown-fault error in add and the --fault help in the launcher, so the
// two cannot drift apart.
const char* const kFaultHelp =
    "stall:N (bulk endpoint halts after N bytes), unplug:N[:M] (device disconnects after N bytes, "
    "and comes back with the same serial M ms later if M is given), "
    "aux-never-ready[:BLOCK] (Pro aux header never shows ready, for one block or all), "
    "aux-wrong:BLOCK[:NTH] (Pro aux block reads back wrong after a write, only after the NTH one if given), "
    "control-fail:ADDR[:NTH] (vendor request at register ADDR stalls, only the NTH one if given), "
    "control-delay:ADDR:MS[:NTH] (vendor request at register ADDR completes MS ms later than it would, only the "
    "NTH one if given; the transfers behind it wait for it), "
    "submit-fail:EP:N[:COUNT] (the Nth URB submission on endpoint EP, 0 or 0x81, and the COUNT-1 after it are "
    "refused with EIO; N counts submissions since the device appeared, from 1), "
    "clock-index-stuck (Pro sample-rate block keeps base-clock index 0 whatever is written), "
    "base-clock-zero (Pro reports every base clock as 0 MHz); "
    "the N of stall and unplug counts bulk bytes since the device appeared, headers included";

// Returns an empty Status on success and leaves this Faults unchanged on any error, because every
// check runs before the push or assignment of its branch.
morvane_common::Status Faults::add(std::string_view spec) {
    const auto parts = split(spec);
    const std::string_view name = parts[0];
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto number = parse_number(parts[i]);
        if (!number) {
            return fail_with("bad number in fault: " + std::string(spec));
        }
        numbers.push_back(*number);
    }
    // Inclusive bounds on how many numbers follow the name; for example, unplug takes 1 or 2 and
    // clock-index-stuck takes none.
    const auto arity = [&](std::size_t low, std::size_t high) { return numbers.size() >= low && numbers.size() <= high; };
    if (name == "stall" && arity(1, 1)) {
        stall_after_bytes = numbers[0];
    } else if (name == "unplug" && arity(1, 2)) {
        unplug_after_bytes = numbers[0];
        if (numbers.size() == 2) {
            replug_after_ms = numbers[1];
        }
    } else if (name == "aux-never-ready" && arity(0, 1)) {
        if (numbers.empty()) {
            aux_never_ready_all = true;
        } else {
            aux_never_ready.push_back(static_cast<std::uint32_t>(numbers[0]));
        }
    } else if ((name == "aux-wrong" || name == "control-fail") && arity(1, 2)) {
        // NTH counts from 1, so an NTH of 0 could never match and is refused here rather than
        // silently ignored.
        if (numbers.size() == 2 && numbers[1] == 0) {
            return fail_with(std::string(name) + " counts from 1: " + std::string(spec));
        }
        std::optional<unsigned> nth;
        if (numbers.size() == 2) {
            nth = static_cast<unsigned>(numbers[1]);
        }
        if (name == "aux-wrong") {
            aux_wrong.push_back({static_cast<std::uint32_t>(numbers[0]), nth});
        } else if (numbers[0] <= 0xFFFF) {
            control_failures.push_back({static_cast<std::uint16_t>(numbers[0]), nth});
        } else {
            return fail_with("control-fail address out of range: " + std::string(spec));
        }
    } else if (name == "control-delay" && arity(2, 3)) {
        if (numbers[0] > 0xFFFF) {
            return fail_with("control-delay address out of range: " + std::string(spec));
        }
        if (numbers.size() == 3 && numbers[2] == 0) {
            return fail_with("control-delay counts from 1: " + std::string(spec));
        }
        std::optional<unsigned> nth;
        if (numbers.size() == 3) {
            nth = static_cast<unsigned>(numbers[2]);
        }
        control_delays.push_back(
            {static_cast<std::uint16_t>(numbers[0]), std::chrono::milliseconds(numbers[1]), nth});
    } else if (name == "submit-fail" && arity(2, 3)) {
        if (numbers[0] != 0 && numbers[0] != VEXLO_BULK_IN_EP) {
            return fail_with("submit-fail takes endpoint 0 or 0x81: " + std::string(spec));
        }
        // Without a COUNT, one submission is refused. For example, submit-fail:0x81:3:2 refuses
        // the 3rd and 4th submissions on 0x81.
        const std::uint64_t count = numbers.size() == 3 ? numbers[2] : 1;
        if (numbers[1] == 0 || count == 0) {
            return fail_with("submit-fail counts from 1 and refuses at least one: " + std::string(spec));
        }
        submit_failures.push_back({static_cast<std::uint8_t>(numbers[0]), static_cast<unsigned>(numbers[1]),
                                   static_cast<unsigned>(count)});
    } else if (name == "clock-index-stuck" && arity(0, 0)) {
        clock_index_stuck = true;
    } else if (name == "base-clock-zero" && arity(0, 0)) {
        base_clock_zero = true;
    } else {
        return fail_with("unknown fault: " + std::string(spec) + " (" + kFaultHelp + ")");
    }
    return {};
}

bool Faults::aux_never_ready_for(std::uint32_t block) const {
    // The all-blocks flag wins over the list, so a block in both is handled the same way.
    return aux_never_ready_all || std::ranges::find(aux_never_ready, block) != aux_never_ready.end();
}

bool Faults::aux_wrong_for(std::uint32_t block, unsigned write) const {
    return std::ranges::any_of(aux_wrong, [&](const AuxReadBackFault& f) {
        return f.block == block && (!f.nth || *f.nth == write);
    });
}

bool Faults::control_fails(std::uint16_t address, unsigned nth) const {
    return std::ranges::any_of(control_failures, [&](const ControlFailure& f) {
        return f.address == address && (!f.nth || *f.nth == nth);
    });
}

// Sums every matching entry instead of taking the first. With control-delay:0x10:5 and
// control-delay:0x10:3:2, the 2nd request at 0x10 is 8 ms late and the others 5 ms.
std::chrono::milliseconds Faults::control_delay(std::uint16_t address, unsigned nth) const {
    std::chrono::milliseconds total{};
    for (const ControlDelay& d : control_delays) {
        if (d.address == address && (!d.nth || *d.nth == nth)) {
            total += d.delay;
        }
    }
    return total;
}

bool Faults::submit_refused(std::uint8_t endpoint, unsigned nth) const {
    return std::ranges::any_of(submit_failures, [&](const SubmitFailure& f) {
        // The nth >= first test comes first so that the unsigned subtraction cannot wrap. With
        // first 3 and count 2: nth 3 gives 0 < 2 and is refused, 4 gives 1 < 2 and is refused, 5
        // gives 2 and passes.
        return f.endpoint == endpoint && nth >= f.first && nth - f.first < f.count;
    });
}

}  // namespace vexlo_emu

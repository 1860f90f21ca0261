// Scan, open, close and configuration of the Vexlo driver through
// libsigrok's public API, against the emulated analyzers.

#include <libusb.h>

#include "emulated_driver.h"
#include "vexlo_usb_ids.h"

namespace driver_test {
namespace {

using vexlo_emu::Model;

// Rates are passed in hertz, so 40 * MHz is 40000000.
constexpr std::uint64_t MHz = 1000000;

// Scales a list given in MHz to hertz, for comparison with list_samplerates.
std::vector<std::uint64_t> mhz(std::initializer_list<std::uint64_t> values) {
    std::vector<std::uint64_t> rates;
    for (auto v : values) {
        rates.push_back(v * MHz);
    }
    return rates;
}

class ScanTest : public EmulatedDriver {};

TEST_F(ScanTest, FindsTheLiteBeforeThePro) {
    // The Pro is attached first, yet devices_found holds the Lite at index 0. The expectations
    // below depend on that order.
    attach({device_of(Model::Pro, "PRO-1"), device_of(Model::Lite, "LITE-1")});
    ASSERT_EQ(devices_found.size(), 2u);

    struct Expected {
        const char* model;
        const char* serial;
        int channels;
    };
    const Expected expected[] = {{"Vexlo Lite", "LITE-1", 8}, {"VexloPro", "PRO-1", 16}};
    for (std::size_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(expected[d].model);
        sr_dev_inst* dev = devices_found[d];
        EXPECT_STREQ(sr_dev_inst_vendor_get(dev), "Tandrel");
        EXPECT_STREQ(sr_dev_inst_model_get(dev), expected[d].model);
        EXPECT_STREQ(sr_dev_inst_sernum_get(dev), expected[d].serial);
        // No firmware version is reported for either model.
        EXPECT_EQ(sr_dev_inst_version_get(dev), nullptr);
        EXPECT_TRUE(std::string(sr_dev_inst_connid_get(dev)).starts_with("usb/1-"));

        GSList* channels = sr_dev_inst_channels_get(dev);
        ASSERT_EQ(g_slist_length(channels), static_cast<guint>(expected[d].channels));
        int i = 0;
        // Channels run D0 upward with index equal to the number in the name. All are logic
        // channels and all are enabled after the scan.
        for (GSList* l = channels; l; l = l->next, ++i) {
            auto* ch = static_cast<sr_channel*>(l->data);
            EXPECT_EQ(ch->name, "D" + std::to_string(i));
            EXPECT_EQ(ch->index, i);
            EXPECT_EQ(ch->type, SR_CHANNEL_LOGIC);
            EXPECT_TRUE(ch->enabled);
        }
        GSList* groups = sr_dev_inst_channel_groups_get(dev);
        ASSERT_EQ(g_slist_length(groups), 1u);
        auto* group = static_cast<sr_channel_group*>(groups->data);
        EXPECT_STREQ(group->name, "LA");
        EXPECT_EQ(g_slist_length(group->channels), static_cast<guint>(expected[d].channels));
    }
    // Two devices must never share a connection id, since the conn option below tells them apart
    // by it.
    EXPECT_NE(std::string(sr_dev_inst_connid_get(devices_found[0])),
              std::string(sr_dev_inst_connid_get(devices_found[1])));
}

TEST_F(ScanTest, FindsOnlyTheModelsAttached) {
    attach({lite_device()});
    ASSERT_EQ(devices_found.size(), 1u);
    EXPECT_STREQ(sr_dev_inst_model_get(devices_found[0]), "Vexlo Lite");
    // A rescan without options finds the same single device again.
    EXPECT_TRUE(sigrok->scan().size() == 1u);
}

// Scans with a "conn" option, as libsigrok's front ends pass it.
std::vector<sr_dev_inst*> scan_conn(Sigrok& sigrok, const std::string& conn) {
    // The sr_config lives on the stack and the list holds only its address. g_slist_free therefore
    // frees the node and leaves the option alone. The ref_sink takes ownership of the floating
    // variant, so the variant stays valid through the scan until the unref after it.
    sr_config option{};
    option.key = SR_CONF_CONN;
    option.data = g_variant_ref_sink(g_variant_new_string(conn.c_str()));
    GSList* options = g_slist_append(nullptr, &option);
    auto found = sigrok.scan(options);
    g_slist_free(options);
    g_variant_unref(option.data);
    return found;
}

TEST_F(ScanTest, AConnectionOptionPicksOneOfSeveralAnalyzers) {
    attach({device_of(Model::Pro, "PRO-1"), device_of(Model::Pro, "PRO-2"), device_of(Model::Lite, "LITE-1")});
    ASSERT_EQ(devices_found.size(), 3u);
    std::vector<std::string> conns;
    // Each device must report a connection id. An empty optional fails the test at this point.
    for (sr_dev_inst* dev : devices_found) {
        const auto conn = get_string(dev, SR_CONF_CONN);
        ASSERT_TRUE(conn);
        conns.push_back(*conn);
    }
    for (std::size_t d = 0; d < devices_found.size(); ++d) {
        SCOPED_TRACE(conns[d]);
        // Scanning by a device's own id must find exactly that device. It is matched by serial,
        // and it must report the same id back.
        const auto found = scan_conn(*sigrok, conns[d]);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_STREQ(sr_dev_inst_sernum_get(found[0]), sr_dev_inst_sernum_get(devices_found[d]));
        EXPECT_EQ(get_string(found[0], SR_CONF_CONN), conns[d]);
    }

    // "%04x.%04x" takes nine characters plus the terminator, which fits in 16.
    char pro_ids[16];
    std::snprintf(pro_ids, sizeof pro_ids, "%04x.%04x", VEXLO_USB_VID, VEXLO_PRO_USB_PID);
    // A vendor.product pair selects every device of that model: both Pros, and not the Lite.
    EXPECT_EQ(scan_conn(*sigrok, pro_ids).size(), 2u);
    // Strings that match nothing yield an empty result rather than an error.
    EXPECT_TRUE(scan_conn(*sigrok, "9.99").empty());
    EXPECT_TRUE(scan_conn(*sigrok, "nothing").empty());
}

class ConfigTest : public EmulatedDriver {};

TEST_F(ConfigTest, NewDevicesSampleAllChannelsAtTheirTopRate) {
    attach({lite_device(), pro_device()});
    ASSERT_EQ(devices_found.size(), 2u);
    struct Expected {
        std::uint64_t rate;
        std::int32_t channels;
    };
    // The Lite starts at 40 MHz with 8 channels and the Pro at 200 MHz with 16. A sample limit of
    // 0 means none has been set.
    const Expected expected[] = {{40 * MHz, 8}, {200 * MHz, 16}};
    for (std::size_t d = 0; d < 2; ++d) {
        sr_dev_inst* dev = devices_found[d];
        EXPECT_EQ(get_u64(dev, SR_CONF_SAMPLERATE), expected[d].rate);
        EXPECT_EQ(get_i32(dev, SR_CONF_NUM_LOGIC_CHANNELS), expected[d].channels);
        EXPECT_EQ(get_u64(dev, SR_CONF_LIMIT_SAMPLES), 0u);
        EXPECT_EQ(get_string(dev, SR_CONF_PATTERN_MODE), "Normal");
        const auto thresholds = get_thresholds(dev);
        ASSERT_TRUE(thresholds);
        // The default is compared exactly, so it must be this double and not the literal 1.7.
        EXPECT_EQ(thresholds->first, 1.7000000000000004);
        EXPECT_EQ(thresholds->second, 1.7000000000000004);
    }
}

TEST_F(ConfigTest, ListsEveryOptionAndValue) {
    attach({lite_device(), pro_device()});
    sr_dev_inst* lite = devices_found[0];
    sr_dev_inst* pro = devices_found[1];
    sr_dev_driver* driver = sigrok->driver();

    // Pairs each option key with its capability bits, in the order the driver returns them. If the
    // driver returns no keys, the list is empty.
    const auto options_of = [driver](sr_dev_inst* dev) {
        std::vector<std::pair<std::uint32_t, int>> devopts;
        GArray* keys = sr_dev_options(driver, dev, nullptr);
        if (keys == nullptr) {
            return devopts;
        }
        for (guint i = 0; i < keys->len; ++i) {
            const std::uint32_t key = g_array_index(keys, std::uint32_t, i);
            devopts.emplace_back(key, sr_dev_config_capabilities_list(dev, nullptr, key));
        }
        g_array_free(keys, TRUE);
        return devopts;
    };
    // Order matters because whole vectors are compared. SR_CONF_CONTINUOUS is listed with no
    // capabilities at all.
    const std::vector<std::pair<std::uint32_t, int>> expected_opts = {
        {SR_CONF_CONTINUOUS, 0},
        {SR_CONF_CONN, SR_CONF_GET},
        {SR_CONF_LIMIT_SAMPLES, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_PATTERN_MODE, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_SAMPLERATE, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_CAPTURE_RATIO, SR_CONF_GET | SR_CONF_SET},
        {SR_CONF_TRIGGER_MATCH, SR_CONF_LIST},
        {SR_CONF_VOLTAGE_THRESHOLD, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_NUM_LOGIC_CHANNELS, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
    };
    EXPECT_EQ(options_of(pro), expected_opts);
    // The Lite has no reference to set: its threshold is only read.
    auto lite_opts = expected_opts;
    // Entry 7 is the voltage threshold: readable on the Lite but neither settable nor listable.
    lite_opts[7] = {SR_CONF_VOLTAGE_THRESHOLD, SR_CONF_GET};
    EXPECT_EQ(options_of(lite), lite_opts);

    GVariant* list = nullptr;
    gsize n = 0;

    ASSERT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_PATTERN_MODE, &list), SR_OK);
    gsize count = 0;
    const gchar** patterns = g_variant_get_strv(list, &count);
    // The Pro offers three modes in this fixed order.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(patterns[0], "Normal");
    EXPECT_STREQ(patterns[1], "USB connection test");
    EXPECT_STREQ(patterns[2], "Emulation");
    g_free(patterns);
    g_variant_unref(list);
    // The Lite has no test modes.
    ASSERT_EQ(sr_config_list(driver, lite, nullptr, SR_CONF_PATTERN_MODE, &list), SR_OK);
    patterns = g_variant_get_strv(list, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(patterns[0], "Normal");
    g_free(patterns);
    g_variant_unref(list);

    ASSERT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_TRIGGER_MATCH, &list), SR_OK);
    // Trigger matches come back as a fixed array of int32.
    const auto* matches = static_cast<const std::int32_t*>(g_variant_get_fixed_array(list, &n, sizeof(std::int32_t)));
    EXPECT_EQ(std::vector<std::int32_t>(matches, matches + n),
              (std::vector<std::int32_t>{SR_TRIGGER_ZERO, SR_TRIGGER_ONE, SR_TRIGGER_RISING, SR_TRIGGER_FALLING,
                                         SR_TRIGGER_EDGE}));
    g_variant_unref(list);

    ASSERT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_VOLTAGE_THRESHOLD, &list), SR_OK);
    // 61 levels from 0.0 to 6.0 V in steps of 0.1. Each pair has low equal to high.
    ASSERT_EQ(g_variant_n_children(list), 61u);
    for (gsize i = 0; i < 61; ++i) {
        double low = -1;
        double high = -1;
        g_variant_get_child(list, i, "(dd)", &low, &high);
        EXPECT_NEAR(low, i * 0.1, 1e-9);
        EXPECT_EQ(low, high);
    }
    g_variant_unref(list);
    // On the Lite, listing thresholds is refused even though reading the threshold is allowed.
    EXPECT_EQ(sr_config_list(driver, lite, nullptr, SR_CONF_VOLTAGE_THRESHOLD, &list), SR_ERR_ARG);

    // Offered channel counts: the Lite has 2, 4 and 8, the Pro 4, 8 and 16.
    const std::pair<sr_dev_inst*, std::vector<std::int32_t>> channel_lists[] = {{lite, {2, 4, 8}},
                                                                                 {pro, {4, 8, 16}}};
    for (const auto& [dev, counts] : channel_lists) {
        ASSERT_EQ(sr_config_list(driver, dev, nullptr, SR_CONF_NUM_LOGIC_CHANNELS, &list), SR_OK);
        const auto* values = static_cast<const std::int32_t*>(g_variant_get_fixed_array(list, &n, sizeof(std::int32_t)));
        EXPECT_EQ(std::vector<std::int32_t>(values, values + n), counts);
        g_variant_unref(list);
    }

    // At the default counts, the Lite lists 10 rates up to 40 MHz and the Pro 13 up to 200 MHz.
    EXPECT_EQ(list_samplerates(lite), mhz({1, 2, 4, 5, 8, 10, 16, 20, 32, 40}));
    EXPECT_EQ(list_samplerates(pro), mhz({5, 8, 10, 16, 20, 25, 32, 40, 50, 80, 100, 160, 200}));

    // Limits up to the largest whose byte count fits in 64 bits at the widest channel count.
    const std::pair<sr_dev_inst*, std::uint64_t> limits[] = {{lite, UINT64_MAX / 8}, {pro, UINT64_MAX / 16}};
    for (const auto& [dev, max] : limits) {
        ASSERT_EQ(sr_config_list(driver, dev, nullptr, SR_CONF_LIMIT_SAMPLES, &list), SR_OK);
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        g_variant_get(list, "(tt)", &low, &high);
        EXPECT_EQ(low, 1u);
        EXPECT_EQ(high, max);
        g_variant_unref(list);
    }
}

// Rates of the model's table are taken at any channel count (front ends set
// the rate before they choose channels); anything else is refused and the
// rate in force stays.
struct RateCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t set_rate;
    int status;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class RateSetting : public EmulatedDriver, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateSetting, TakesTableRatesAndRefusesTheRest) {
    const RateCase& c = GetParam();
    open_one(device_of(c.model));
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    // The rate before the attempt, which a refused setting must leave in force.
    const auto before = get_u64(sdi, SR_CONF_SAMPLERATE);
    log->clear();
    EXPECT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.set_rate), c.status);
    EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), c.status == SR_OK ? c.set_rate : before);
    // A refusal logs exactly one error beginning "The ". Acceptance logs none.
    EXPECT_EQ(log->count_prefix(SR_LOG_ERR, "The "), c.status == SR_OK ? 0u : 1u);
}

// ProAboveTheCountsLimit accepts 400 MHz at 16 channels even though only the 4- and 8-channel
// lists show it. ProBelowTopNotInTable refuses 30 MHz, which is under the 4-channel top but not
// listed. LiteProOnlyRate refuses 200 MHz on the Lite.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateSetting,
    ::testing::Values(RateCase{"ProInTable", Model::Pro, 16, 25 * MHz, SR_OK},
                      RateCase{"ProAboveTheCountsLimit", Model::Pro, 16, 400 * MHz, SR_OK},
                      RateCase{"ProTopAtFourChannels", Model::Pro, 4, 800 * MHz, SR_OK},
                      RateCase{"ProNotInTable", Model::Pro, 16, 3 * MHz, SR_ERR_ARG},
                      RateCase{"ProBelowTopNotInTable", Model::Pro, 4, 30 * MHz, SR_ERR_ARG},
                      RateCase{"ProAboveTable", Model::Pro, 4, 1600 * MHz, SR_ERR_ARG},
                      RateCase{"LiteTopAtTwoChannels", Model::Lite, 2, 160 * MHz, SR_OK},
                      RateCase{"LiteLowest", Model::Lite, 8, 1 * MHz, SR_OK},
                      RateCase{"LiteNotInTable", Model::Lite, 8, 3 * MHz, SR_ERR_ARG},
                      RateCase{"LiteProOnlyRate", Model::Lite, 2, 200 * MHz, SR_ERR_ARG}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, ChannelCountMovesTheRateListAndTheEnabledChannels) {
    open_one(pro_device());
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 4), SR_OK);
    // At 4 channels 15 rates are listed, two more than at 16. The enable test below shows the top
    // is 800 MHz.
    EXPECT_EQ(list_samplerates(sdi).size(), 15u);
    EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), 200 * MHz);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 800 * MHz), SR_OK);

    struct Step {
        std::int32_t set;
        int status;
        std::int32_t channels;
        std::size_t rates_listed;
    };
    // 5 and 0 are not offered counts, so each is refused and the previous count stays. The rate
    // list has 14 entries at 8 channels and 13 at 16.
    const Step steps[] = {
        {8, SR_OK, 8, 14},
        {5, SR_ERR_ARG, 8, 14},
        {16, SR_OK, 16, 13},
        {0, SR_ERR_ARG, 16, 13},
        {4, SR_OK, 4, 15},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.set);
        log->clear();
        EXPECT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, step.set), step.status);
        EXPECT_EQ(get_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS), step.channels);
        // The rate stays as set; a capture checks that it goes with the count.
        EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), 800 * MHz);
        EXPECT_EQ(list_samplerates(sdi).size(), step.rates_listed);
        // Exactly the first count channels are enabled. For example, at 8 channels D0 to D7 are on
        // and D8 to D15 off.
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(find_channel(sdi, "D" + std::to_string(i))->enabled, i < step.channels) << i;
        }
        if (step.status == SR_OK) {
            // An accepted count logs the channel table, checked here by D0's line.
            EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "\tch[ 0] D0 :" + std::to_string(SR_CHANNEL_LOGIC) +
                                                         " enabled priv:"),
                      1u);
        } else {
            EXPECT_EQ(log->count(SR_LOG_ERR, "The VexloPro cannot sample " + std::to_string(step.set) + " channels."),
                      1u);
        }
    }
}

TEST_F(ConfigTest, TheChannelCountFollowsTheEnabledChannelsBothWays) {
    open_one(pro_device());
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 400 * MHz), SR_OK);

    struct Step {
        const char* channel;
        bool enable;
        std::int32_t channels;
    };
    // D8 to D15 off one by one, then D0 to D3 off, then D9 and D4 back on.
    std::vector<Step> steps;
    // D8 to D14 off keep 16, because a higher channel is still on. Only D15 off drops the count to
    // 8.
    for (int i = 8; i < 16; ++i) {
        steps.push_back({nullptr, false, i < 15 ? 16 : 8});
    }
    // The count follows the highest enabled channel: up to D3 gives 4, up to D7 gives 8, higher
    // gives 16. With D4 to D7 off it drops to 4. D0 off changes nothing. D9 on jumps straight to
    // 16.
    const Step more[] = {{"D4", false, 8}, {"D5", false, 8}, {"D6", false, 8}, {"D7", false, 4},
                         {"D0", false, 4}, {"D9", true, 16},  {"D9", false, 4}, {"D4", true, 8}};
    steps.insert(steps.end(), std::begin(more), std::end(more));
    for (std::size_t n = 0; n < steps.size(); ++n) {
        // The first eight steps carry no name, so step n names D(8 + n): D8 through D15.
        const std::string name = steps[n].channel ? steps[n].channel : "D" + std::to_string(8 + n);
        SCOPED_TRACE(name);
        EXPECT_EQ(sr_dev_channel_enable(find_channel(sdi, name), steps[n].enable), SR_OK);
        EXPECT_EQ(get_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS), steps[n].channels);
        // The top listed rate is 800, 400 or 200 MHz for 4, 8 or 16 channels.
        EXPECT_EQ(list_samplerates(sdi).back(), steps[n].channels == 4    ? 800 * MHz
                                                : steps[n].channels == 8 ? 400 * MHz
                                                                         : 200 * MHz);
        // The 400 MHz rate stays set even while 16 channels list only up to 200 MHz.
        EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), 400 * MHz);
    }
}

struct SampleLimitCase {
    const char* name;
    Model model;
    std::uint64_t limit;
    int status;
};

void PrintTo(const SampleLimitCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleLimit : public EmulatedDriver, public ::testing::WithParamInterface<SampleLimitCase> {};

TEST_P(SampleLimit, RefusesALimitWhoseByteCountDoesNotFit) {
    const SampleLimitCase& c = GetParam();
    open_one(device_of(c.model));
    // A known limit is set first, so a refused limit can be shown to leave 1000 in force.
    ASSERT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, 1000), SR_OK);
    EXPECT_EQ(set_u64(sdi, SR_CONF_LIMIT_SAMPLES, c.limit), c.status);
    EXPECT_EQ(get_u64(sdi, SR_CONF_LIMIT_SAMPLES), c.status == SR_OK ? c.limit : 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleLimit,
    ::testing::Values(SampleLimitCase{"ProLargest", Model::Pro, UINT64_MAX / 16, SR_OK},
                      // 16 × this wraps to 16 × 2^20 bytes.
                      SampleLimitCase{"ProWrapping", Model::Pro, 1152921504607895552ull, SR_ERR_ARG},
                      SampleLimitCase{"ProTop", Model::Pro, UINT64_MAX, SR_ERR_ARG},
                      SampleLimitCase{"LiteLargest", Model::Lite, UINT64_MAX / 8, SR_OK},
                      SampleLimitCase{"LiteAbove", Model::Lite, UINT64_MAX / 8 + 1, SR_ERR_ARG},
                      SampleLimitCase{"Zero", Model::Pro, 0, SR_ERR_ARG}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, CaptureRatioIsTenPercentUntilSet) {
    open_one(pro_device());
    // The default is 10 until a value is set.
    EXPECT_EQ(get_u64(sdi, SR_CONF_CAPTURE_RATIO), 10u);
    EXPECT_EQ(set_u64(sdi, SR_CONF_CAPTURE_RATIO, 0), SR_OK);
    EXPECT_EQ(get_u64(sdi, SR_CONF_CAPTURE_RATIO), 0u);
    EXPECT_EQ(set_u64(sdi, SR_CONF_CAPTURE_RATIO, 100), SR_OK);
    // Values from 0 to 100 are accepted. 101 is refused and 100 stays in force.
    EXPECT_EQ(set_u64(sdi, SR_CONF_CAPTURE_RATIO, 101), SR_ERR_ARG);
    EXPECT_EQ(get_u64(sdi, SR_CONF_CAPTURE_RATIO), 100u);
}

TEST_F(ConfigTest, VoltageThresholdsAreTheListedLevels) {
    open_one(pro_device());
    struct Case {
        double low;
        double high;
        int status;
    };
    // Refusals come from low differing from high, from values outside 0 to 6 V, and from 1.25,
    // which lies between two listed levels.
    const Case cases[] = {
        {0.5, 0.5, SR_OK}, {3.3, 3.3, SR_OK},       {0.0, 0.0, SR_OK},       {6.0, 6.0, SR_OK},
        {0.5, 3.3, SR_ERR_ARG}, {6.1, 6.1, SR_ERR_ARG}, {-0.1, -0.1, SR_ERR_ARG}, {1.25, 1.25, SR_ERR_ARG},
    };
    // Tracks the pair in force; each refused case must leave the last accepted one.
    std::pair<double, double> in_force{1.7000000000000004, 1.7000000000000004};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + "-" + std::to_string(c.high));
        EXPECT_EQ(set_thresholds(sdi, c.low, c.high), c.status);
        if (c.status == SR_OK) {
            in_force = {c.low, c.high};
        }
        EXPECT_EQ(get_thresholds(sdi), in_force);
    }

    // Every listed level is taken as it is listed.
    GVariant* list = nullptr;
    ASSERT_EQ(sr_config_list(sigrok->driver(), sdi, nullptr, SR_CONF_VOLTAGE_THRESHOLD, &list), SR_OK);
    // Every listed pair is accepted and reads back exactly as listed.
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        double low = 0;
        double high = 0;
        g_variant_get_child(list, i, "(dd)", &low, &high);
        EXPECT_EQ(set_thresholds(sdi, low, high), SR_OK) << low;
        EXPECT_EQ(get_thresholds(sdi), std::make_pair(low, high));
    }
    g_variant_unref(list);
}

TEST_F(ConfigTest, TheLiteTakesOnlyTheNormalPattern) {
    open_one(lite_device());
    emulator->clear_transfer_log();
    EXPECT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, "Emulation"), SR_ERR_ARG);
    // The refusal's error names both the model and the requested mode.
    EXPECT_EQ(log->count(SR_LOG_ERR, "The Vexlo Lite has no pattern mode 'Emulation'."), 1u);
    EXPECT_EQ(get_string(sdi, SR_CONF_PATTERN_MODE), "Normal");
    EXPECT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, "Normal"), SR_OK);
    EXPECT_EQ(get_string(sdi, SR_CONF_PATTERN_MODE), "Normal");
    // Neither the refused nor the accepted pattern sends any request to the Lite.
    EXPECT_TRUE(control_log().empty());
}

TEST_F(ConfigTest, TheLitesThresholdIsFixed) {
    open_one(lite_device());
    emulator->clear_transfer_log();
    EXPECT_EQ(set_thresholds(sdi, 2.5, 2.5), SR_ERR_ARG);
    EXPECT_EQ(get_thresholds(sdi), std::make_pair(1.7000000000000004, 1.7000000000000004));
    // The refused threshold sends nothing, and the fixed default remains.
    EXPECT_TRUE(control_log().empty());
}

struct PatternCase {
    const char* name;
    const char* set;
    const char* got;
    // The value expected in the block-5 exchange.
    std::uint32_t mode;
    // Whether choosing this mode first resets the device.
    bool resets;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.name;
}

class PatternMode : public EmulatedDriver, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternMode, SelectsTheProTestMode) {
    const PatternCase& c = GetParam();
    open_one(pro_device());
    emulator->clear_transfer_log();
    log->clear();
    EXPECT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, c.set), SR_OK);
    EXPECT_EQ(get_string(sdi, SR_CONF_PATTERN_MODE), c.got);

    std::vector<std::string> expected;
    if (c.resets) {
        // Choosing Normal first sends the reset words 2 then 0 at address 4, before the block-5
        // exchange.
        expected = {out_word(1, 4, 2), out_word(1, 4, 0)};
    }
    // Block 5 is selected and written in the same shape as an aux word exchange.
    const std::vector<std::string> exchange = {out_word(1, 12, 5), in_any(12), in_any(16), out_word(1, 16, c.mode),
                                               in_word(16, c.mode)};
    expected.insert(expected.end(), exchange.begin(), exchange.end());
    const auto actual = control_log();
    EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Succeed to configure test_mode."), 1u);
    // The reset's debug line appears only in the case that resets.
    EXPECT_EQ(log->count(SR_LOG_DBG, "reset model: VexloPro success."), c.resets ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternMode,
                         ::testing::Values(PatternCase{"Normal", "Normal", "Normal", 0, true},
                                           PatternCase{"UsbTest", "USB connection test", "USB connection test", 1, false},
                                           PatternCase{"Emulation", "Emulation", "Emulation", 2, false}),
                         [](const auto& info) { return info.param.name; });

class OpenCloseTest : public EmulatedDriver {};

TEST_F(ConfigTest, AnUnknownPatternIsRefusedAndSendsNothing) {
    open_one(pro_device());
    // Emulation is set first, so a refusal can be seen to keep a mode other than the default.
    ASSERT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, "Emulation"), SR_OK);
    emulator->clear_transfer_log();
    EXPECT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, "Sine wave"), SR_ERR_ARG);
    EXPECT_EQ(get_string(sdi, SR_CONF_PATTERN_MODE), "Emulation");
    EXPECT_TRUE(control_log().empty());
}

TEST_F(OpenCloseTest, OpeningTheProResetsIt) {
    attach({pro_device()});
    ASSERT_EQ(devices_found.size(), 1u);
    sdi = devices_found[0];
    emulator->clear_transfer_log();
    ASSERT_EQ(sr_dev_open(sdi), SR_OK);
    const auto actual = control_log();
    // Opening sends exactly the two reset words, and nothing else.
    const std::vector<std::string> expected = {out_word(1, 4, 2), out_word(1, 4, 0)};
    EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
    EXPECT_EQ(get_thresholds(sdi), std::make_pair(1.7000000000000004, 1.7000000000000004));
}

TEST_F(OpenCloseTest, ReopeningLeavesNoThreadBehindAndKeepsSettings) {
    attach({lite_device(), pro_device()});
    ASSERT_EQ(devices_found.size(), 2u);
    const std::size_t threads = thread_count();
    for (int round = 0; round < 10; ++round) {
        for (sr_dev_inst* dev : devices_found) {
            ASSERT_EQ(sr_dev_open(dev), SR_OK);
            // The count is set only in round 0. Later rounds show that it survives close and
            // reopen.
            if (round == 0) {
                ASSERT_EQ(set_i32(dev, SR_CONF_NUM_LOGIC_CHANNELS, 4), SR_OK);
            }
            ASSERT_EQ(sr_dev_close(dev), SR_OK);
        }
    }
    // Ten open and close rounds on both devices must leave no extra thread.
    EXPECT_EQ(thread_count(), threads);
    for (sr_dev_inst* dev : devices_found) {
        EXPECT_EQ(get_i32(dev, SR_CONF_NUM_LOGIC_CHANNELS), 4);
    }
}

TEST_F(OpenCloseTest, ABusyInterfaceFailsTheOpenWithoutAThread) {
    attach({pro_device()});
    ASSERT_EQ(devices_found.size(), 1u);
    sdi = devices_found[0];

    libusb_context* other = nullptr;
    // A second libusb context opens the Pro and claims interface 0, so the driver's own claim
    // fails.
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device_handle* holder = libusb_open_device_with_vid_pid(other, VEXLO_USB_VID, VEXLO_PRO_USB_PID);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(libusb_claim_interface(holder, 0), 0);

    const std::size_t threads = thread_count();
    log->clear();
    // Told apart from other failures, for a front end that waits for the
    // holder to let go, and said once while it stays held.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A dedicated status code separates a held interface from other open failures.
        EXPECT_EQ(sr_dev_open(sdi), SR_VEXLO_ERR_HELD);
        EXPECT_EQ(log->count(SR_LOG_ERR,
                             "Unable to claim USB interface. Another program or driver has already claimed it."),
                  1u);
        EXPECT_EQ(thread_count(), threads);
    }

    // Once the holder releases and closes, the same device opens and closes normally.
    libusb_release_interface(holder, 0);
    libusb_close(holder);
    libusb_exit(other);

    EXPECT_EQ(sr_dev_open(sdi), SR_OK);
    EXPECT_EQ(sr_dev_close(sdi), SR_OK);
}

}  // namespace
}  // namespace driver_test

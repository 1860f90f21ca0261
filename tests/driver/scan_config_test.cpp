// Scan, open, close and configuration of the Vexlo driver through
// libsigrok's public API, against the emulated analyzers.

#include <libusb.h>

#include "emulated_driver.h"
#include "vexlo_usb_ids.h"

namespace driver_test {
namespace {

using vexlo_emu::Model;

constexpr std::uint64_t MHz = 1000000;

std::vector<std::uint64_t> mhz(std::initializer_list<std::uint64_t> values) {
    std::vector<std::uint64_t> rates;
    for (auto v : values) {
        rates.push_back(v * MHz);
    }
    return rates;
}

class ScanTest : public EmulatedDriver {};

TEST_F(ScanTest, FindsTheLiteBeforeThePro) {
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
        EXPECT_EQ(sr_dev_inst_version_get(dev), nullptr);
        EXPECT_TRUE(std::string(sr_dev_inst_connid_get(dev)).starts_with("usb/1-"));

        GSList* channels = sr_dev_inst_channels_get(dev);
        ASSERT_EQ(g_slist_length(channels), static_cast<guint>(expected[d].channels));
        int i = 0;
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
    EXPECT_NE(std::string(sr_dev_inst_connid_get(devices_found[0])),
              std::string(sr_dev_inst_connid_get(devices_found[1])));
}

TEST_F(ScanTest, FindsOnlyTheModelsAttached) {
    attach({lite_device()});
    ASSERT_EQ(devices_found.size(), 1u);
    EXPECT_STREQ(sr_dev_inst_model_get(devices_found[0]), "Vexlo Lite");
    EXPECT_TRUE(sigrok->scan().size() == 1u);
}

TEST_F(ScanTest, RefusesAConnectionOption) {
    attach({pro_device()});
    log->clear();
    auto* option = static_cast<sr_config*>(g_malloc0(sizeof(sr_config)));
    option->key = SR_CONF_CONN;
    option->data = g_variant_ref_sink(g_variant_new_string("1.2"));
    GSList* options = g_slist_append(nullptr, option);
    EXPECT_TRUE(sigrok->scan(options).empty());
    g_variant_unref(option->data);
    g_free(option);
    g_slist_free(options);
    EXPECT_EQ(log->count(SR_LOG_INFO, "Use conn: 1.2"), 1u);
    EXPECT_EQ(log->count(SR_LOG_ERR, "Not supported now!"), 1u);
}

class ConfigTest : public EmulatedDriver {};

TEST_F(ConfigTest, NewDevicesSampleAllChannelsAtTheirTopRate) {
    attach({lite_device(), pro_device()});
    ASSERT_EQ(devices_found.size(), 2u);
    struct Expected {
        std::uint64_t rate;
        std::int32_t channels;
    };
    const Expected expected[] = {{40 * MHz, 8}, {200 * MHz, 16}};
    for (std::size_t d = 0; d < 2; ++d) {
        sr_dev_inst* dev = devices_found[d];
        EXPECT_EQ(get_u64(dev, SR_CONF_SAMPLERATE), expected[d].rate);
        EXPECT_EQ(get_i32(dev, SR_CONF_NUM_LOGIC_CHANNELS), expected[d].channels);
        EXPECT_EQ(get_u64(dev, SR_CONF_LIMIT_SAMPLES), 0u);
        EXPECT_EQ(get_string(dev, SR_CONF_PATTERN_MODE), "Normal");
        const auto thresholds = get_thresholds(dev);
        ASSERT_TRUE(thresholds);
        EXPECT_EQ(thresholds->first, 1.7000000000000004);
        EXPECT_EQ(thresholds->second, 1.7000000000000004);
    }
}

TEST_F(ConfigTest, ListsEveryOptionAndValue) {
    attach({lite_device(), pro_device()});
    sr_dev_inst* lite = devices_found[0];
    sr_dev_inst* pro = devices_found[1];
    sr_dev_driver* driver = sigrok->driver();

    GArray* keys = sr_dev_options(driver, pro, nullptr);
    ASSERT_NE(keys, nullptr);
    std::vector<std::pair<std::uint32_t, int>> devopts;
    for (guint i = 0; i < keys->len; ++i) {
        const std::uint32_t key = g_array_index(keys, std::uint32_t, i);
        devopts.emplace_back(key, sr_dev_config_capabilities_list(pro, nullptr, key));
    }
    g_array_free(keys, TRUE);
    const std::vector<std::pair<std::uint32_t, int>> expected_opts = {
        {SR_CONF_CONTINUOUS, 0},
        {SR_CONF_LIMIT_SAMPLES, SR_CONF_GET | SR_CONF_SET},
        {SR_CONF_PATTERN_MODE, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_SAMPLERATE, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_TRIGGER_MATCH, SR_CONF_LIST},
        {SR_CONF_VOLTAGE_THRESHOLD, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
        {SR_CONF_NUM_LOGIC_CHANNELS, SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST},
    };
    EXPECT_EQ(devopts, expected_opts);

    GVariant* list = nullptr;
    gsize n = 0;

    ASSERT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_PATTERN_MODE, &list), SR_OK);
    gsize count = 0;
    const gchar** patterns = g_variant_get_strv(list, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(patterns[0], "Normal");
    EXPECT_STREQ(patterns[1], "USB connection test");
    EXPECT_STREQ(patterns[2], "Emulation");
    g_free(patterns);
    g_variant_unref(list);

    ASSERT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_TRIGGER_MATCH, &list), SR_OK);
    const auto* matches = static_cast<const std::int32_t*>(g_variant_get_fixed_array(list, &n, sizeof(std::int32_t)));
    EXPECT_EQ(std::vector<std::int32_t>(matches, matches + n),
              (std::vector<std::int32_t>{SR_TRIGGER_ZERO, SR_TRIGGER_ONE, SR_TRIGGER_RISING, SR_TRIGGER_FALLING,
                                         SR_TRIGGER_EDGE}));
    g_variant_unref(list);

    ASSERT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_VOLTAGE_THRESHOLD, &list), SR_OK);
    ASSERT_EQ(g_variant_n_children(list), 61u);
    for (gsize i = 0; i < 61; ++i) {
        double low = -1;
        double high = -1;
        g_variant_get_child(list, i, "(dd)", &low, &high);
        EXPECT_NEAR(low, i * 0.1, 1e-9);
        EXPECT_EQ(low, high);
    }
    g_variant_unref(list);

    const std::pair<sr_dev_inst*, std::vector<std::int32_t>> channel_lists[] = {{lite, {2, 4, 8}},
                                                                                 {pro, {4, 8, 16}}};
    for (const auto& [dev, counts] : channel_lists) {
        ASSERT_EQ(sr_config_list(driver, dev, nullptr, SR_CONF_NUM_LOGIC_CHANNELS, &list), SR_OK);
        const auto* values = static_cast<const std::int32_t*>(g_variant_get_fixed_array(list, &n, sizeof(std::int32_t)));
        EXPECT_EQ(std::vector<std::int32_t>(values, values + n), counts);
        g_variant_unref(list);
    }

    EXPECT_EQ(list_samplerates(lite), mhz({1, 2, 4, 5, 8, 10, 16, 20, 32, 40}));
    EXPECT_EQ(list_samplerates(pro), mhz({5, 8, 10, 16, 20, 25, 32, 40, 50, 80, 100, 160, 200}));
    EXPECT_EQ(sr_config_list(driver, pro, nullptr, SR_CONF_LIMIT_SAMPLES, &list), SR_ERR_ARG);
}

// Settings made through libsigrok, with the values and warnings they give.
struct RateCase {
    const char* name;
    Model model;
    std::int32_t channels;
    std::uint64_t set_rate;
    std::uint64_t expected_rate;
    const char* warning;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class RateWrap : public EmulatedDriver, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateWrap, LandsOnATableRateWithinTheLimit) {
    const RateCase& c = GetParam();
    open_one(device_of(c.model));
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, c.channels), SR_OK);
    log->clear();
    EXPECT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, c.set_rate), SR_OK);
    EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), c.expected_rate);
    if (c.warning) {
        EXPECT_EQ(log->count(SR_LOG_WARN, c.warning), 1u);
    } else {
        EXPECT_EQ(log->count_prefix(SR_LOG_WARN, "Reach limit"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateWrap,
    ::testing::Values(
        RateCase{"ProAboveLimit", Model::Pro, 16, 400 * MHz, 200 * MHz, "Reach limit or not supported, wrap to 200MHz."},
        RateCase{"ProNotInTable", Model::Pro, 16, 3 * MHz, 200 * MHz, "Reach limit or not supported, wrap to 200MHz."},
        RateCase{"ProBelowLimitNotInTable", Model::Pro, 16, 30 * MHz, 200 * MHz,
                 "Reach limit or not supported, wrap to 200MHz."},
        RateCase{"ProInTable", Model::Pro, 16, 25 * MHz, 25 * MHz, nullptr},
        RateCase{"ProTopAtFourChannels", Model::Pro, 4, 800 * MHz, 800 * MHz, nullptr},
        RateCase{"LiteTopAtTwoChannels", Model::Lite, 2, 160 * MHz, 160 * MHz, nullptr},
        RateCase{"LiteAboveLimit", Model::Lite, 8, 80 * MHz, 40 * MHz, "Reach limit or not supported, wrap to 40MHz."},
        RateCase{"LiteLowest", Model::Lite, 8, 1 * MHz, 1 * MHz, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, ChannelCountMovesTheRateLimitAndTheEnabledChannels) {
    open_one(pro_device());
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 4), SR_OK);
    EXPECT_EQ(list_samplerates(sdi).size(), 15u);
    EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), 200 * MHz);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 800 * MHz), SR_OK);

    struct Step {
        std::int32_t set;
        std::int32_t channels;
        std::uint64_t rate;
        std::size_t rates_listed;
        bool warns;
    };
    const Step steps[] = {
        {8, 8, 400 * MHz, 14, false},
        {5, 16, 200 * MHz, 13, true},
        {4, 4, 200 * MHz, 15, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.set);
        log->clear();
        EXPECT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, step.set), SR_OK);
        EXPECT_EQ(get_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS), step.channels);
        EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), step.rate);
        EXPECT_EQ(list_samplerates(sdi).size(), step.rates_listed);
        EXPECT_EQ(log->count(SR_LOG_WARN, "Reach limit or not supported, wrap to 16ch."), step.warns ? 1u : 0u);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(find_channel(sdi, "D" + std::to_string(i))->enabled, i < step.channels) << i;
        }
        EXPECT_EQ(log->count_prefix(SR_LOG_DBG, "\tch[ 0] D0 :" + std::to_string(SR_CHANNEL_LOGIC) + " enabled priv:"),
                  1u);
    }
}

TEST_F(ConfigTest, EnablingAChannelRaisesTheCountButDisablingNeverLowersIt) {
    open_one(pro_device());
    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 8), SR_OK);
    ASSERT_EQ(set_u64(sdi, SR_CONF_SAMPLERATE, 400 * MHz), SR_OK);

    EXPECT_EQ(sr_dev_channel_enable(find_channel(sdi, "D9"), TRUE), SR_OK);
    EXPECT_EQ(get_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS), 16);
    EXPECT_EQ(get_u64(sdi, SR_CONF_SAMPLERATE), 200 * MHz);

    EXPECT_EQ(sr_dev_channel_enable(find_channel(sdi, "D9"), FALSE), SR_OK);
    EXPECT_EQ(sr_dev_channel_enable(find_channel(sdi, "D3"), FALSE), SR_OK);
    EXPECT_EQ(get_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS), 16);

    ASSERT_EQ(set_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS, 4), SR_OK);
    EXPECT_EQ(sr_dev_channel_enable(find_channel(sdi, "D5"), TRUE), SR_OK);
    EXPECT_EQ(get_i32(sdi, SR_CONF_NUM_LOGIC_CHANNELS), 8);
}

TEST_F(ConfigTest, VoltageThresholdsAreKept) {
    open_one(pro_device());
    ASSERT_EQ(set_thresholds(sdi, 0.5, 3.3), SR_OK);
    EXPECT_EQ(get_thresholds(sdi), std::make_pair(0.5, 3.3));
}

TEST_F(ConfigTest, PatternModeOnTheLiteIsOnlyStored) {
    open_one(lite_device());
    emulator->clear_transfer_log();
    EXPECT_EQ(set_string(sdi, SR_CONF_PATTERN_MODE, "Emulation"), SR_OK);
    EXPECT_EQ(log->count(SR_LOG_WARN, "unsupported model: Vexlo Lite."), 1u);
    EXPECT_EQ(get_string(sdi, SR_CONF_PATTERN_MODE), "Emulation");
    EXPECT_TRUE(control_log().empty());
}

struct PatternCase {
    const char* name;
    const char* set;
    const char* got;
    std::uint32_t mode;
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
        expected = {out_word(1, 4, 2), out_word(1, 4, 0)};
    }
    const std::vector<std::string> exchange = {out_word(1, 12, 5), in_any(12), in_any(16), out_word(1, 16, c.mode),
                                               in_word(16, c.mode)};
    expected.insert(expected.end(), exchange.begin(), exchange.end());
    const auto actual = control_log();
    EXPECT_TRUE(lines_match(actual, expected)) << describe(actual, expected);
    EXPECT_EQ(log->count(SR_LOG_DBG, "Succeed to configure test_mode."), 1u);
    EXPECT_EQ(log->count(SR_LOG_DBG, "reset model: VexloPro success."), c.resets ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternMode,
                         ::testing::Values(PatternCase{"Normal", "Normal", "Normal", 0, true},
                                           PatternCase{"Unknown", "Sine wave", "Normal", 0, true},
                                           PatternCase{"UsbTest", "USB connection test", "USB connection test", 1, false},
                                           PatternCase{"Emulation", "Emulation", "Emulation", 2, false}),
                         [](const auto& info) { return info.param.name; });

class OpenCloseTest : public EmulatedDriver {};

TEST_F(OpenCloseTest, OpeningTheProResetsIt) {
    attach({pro_device()});
    ASSERT_EQ(devices_found.size(), 1u);
    sdi = devices_found[0];
    emulator->clear_transfer_log();
    ASSERT_EQ(sr_dev_open(sdi), SR_OK);
    const auto actual = control_log();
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
            if (round == 0) {
                ASSERT_EQ(set_i32(dev, SR_CONF_NUM_LOGIC_CHANNELS, 4), SR_OK);
            }
            ASSERT_EQ(sr_dev_close(dev), SR_OK);
        }
    }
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
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device_handle* holder = libusb_open_device_with_vid_pid(other, VEXLO_USB_VID, VEXLO_PRO_USB_PID);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(libusb_claim_interface(holder, 0), 0);

    const std::size_t threads = thread_count();
    log->clear();
    EXPECT_EQ(sr_dev_open(sdi), SR_ERR);
    EXPECT_EQ(log->count(SR_LOG_ERR,
                         "Unable to claim USB interface. Another program or driver has already claimed it."),
              1u);
    EXPECT_EQ(thread_count(), threads);

    libusb_release_interface(holder, 0);
    libusb_close(holder);
    libusb_exit(other);

    EXPECT_EQ(sr_dev_open(sdi), SR_OK);
    EXPECT_EQ(sr_dev_close(sdi), SR_OK);
}

}  // namespace
}  // namespace driver_test

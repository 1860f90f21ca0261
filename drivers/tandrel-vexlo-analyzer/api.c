/*
 * This file is part of the libsigrok project.
 *
 * This program is free software: you can redistribute it and/or modify
 * it under the terms of the GNU General Public License as published by
 * the Free Software Foundation, either version 3 of the License, or
 * (at your option) any later version.
 *
 * This program is distributed in the hope that it will be useful,
 * but WITHOUT ANY WARRANTY; without even the implied warranty of
 * MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
 * GNU General Public License for more details.
 *
 * You should have received a copy of the GNU General Public License
 * along with this program.  If not, see <http://www.gnu.org/licenses/>.
 */

#include <config.h>
#include <inttypes.h>
#include <math.h>
#include <string.h>
#include "protocol.h"

#define DEFAULT_VOLTAGE_THRESHOLD	1.7000000000000004
#define VOLTAGE_THRESHOLD_MAX		6.0
#define VOLTAGE_THRESHOLD_STEP		0.1
#define VOLTAGE_THRESHOLD_EPSILON	1e-6
#define USB_STRING_LEN			128

static const uint32_t scanopts[] = {
	SR_CONF_CONN,
};

static const uint32_t drvopts[] = {
	SR_CONF_LOGIC_ANALYZER,
};

static const uint32_t devopts[] = {
	SR_CONF_CONTINUOUS,
	SR_CONF_CONN | SR_CONF_GET,
	SR_CONF_LIMIT_SAMPLES | SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST,
	SR_CONF_PATTERN_MODE | SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST,
	SR_CONF_SAMPLERATE | SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST,
	SR_CONF_CAPTURE_RATIO | SR_CONF_GET | SR_CONF_SET,
	SR_CONF_TRIGGER_MATCH | SR_CONF_LIST,
	SR_CONF_VOLTAGE_THRESHOLD | SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST,
	SR_CONF_NUM_LOGIC_CHANNELS | SR_CONF_GET | SR_CONF_SET | SR_CONF_LIST,
};

static const char *patterns[] = {
	"Normal",
	"USB connection test",
	"Emulation",
};

static const int32_t trigger_matches[] = {
	SR_TRIGGER_ZERO,
	SR_TRIGGER_ONE,
	SR_TRIGGER_RISING,
	SR_TRIGGER_FALLING,
	SR_TRIGGER_EDGE,
};

static const int32_t samplechannels_vexlolite[] = { 2, 4, 8 };

static const uint64_t limit_samplerates_vexlolite[] = {
	SR_MHZ(160), SR_MHZ(80), SR_MHZ(40),
};

static const uint64_t samplerates_vexlolite[] = {
	SR_MHZ(1), SR_MHZ(2), SR_MHZ(4), SR_MHZ(5), SR_MHZ(8), SR_MHZ(10),
	SR_MHZ(16), SR_MHZ(20), SR_MHZ(32), SR_MHZ(40), SR_MHZ(80),
	SR_MHZ(160),
};

static const int32_t samplechannels_vexlopro[] = { 4, 8, 16 };

static const uint64_t limit_samplerates_vexlopro[] = {
	SR_MHZ(800), SR_MHZ(400), SR_MHZ(200),
};

static const uint64_t samplerates_vexlopro[] = {
	SR_MHZ(5), SR_MHZ(8), SR_MHZ(10), SR_MHZ(16), SR_MHZ(20), SR_MHZ(25),
	SR_MHZ(32), SR_MHZ(40), SR_MHZ(50), SR_MHZ(80), SR_MHZ(100),
	SR_MHZ(160), SR_MHZ(200), SR_MHZ(400), SR_MHZ(800),
};

SR_PRIV const struct vexlo_model support_models[] = {
	{
		.name = "Vexlo Lite",
		.pid = VEXLO_LITE_USB_PID,
		.ep = VEXLO_BULK_IN_EP,
		.samplechannels = samplechannels_vexlolite,
		.num_samplechannels = ARRAY_SIZE(samplechannels_vexlolite),
		.limit_samplerates = limit_samplerates_vexlolite,
		.samplerates = samplerates_vexlolite,
		.num_samplerates = ARRAY_SIZE(samplerates_vexlolite),
		.header_tag = 'L',
		.fifo_size = 1024 * 1024,
		.link_floor = 35,
		.has_test_modes = FALSE,
		.has_reference = FALSE,
		.ops = &vexlo_lite_ops,
	},
	{
		.name = "VexloPro",
		.pid = VEXLO_PRO_USB_PID,
		.ep = VEXLO_BULK_IN_EP,
		.samplechannels = samplechannels_vexlopro,
		.num_samplechannels = ARRAY_SIZE(samplechannels_vexlopro),
		.limit_samplerates = limit_samplerates_vexlopro,
		.samplerates = samplerates_vexlopro,
		.num_samplerates = ARRAY_SIZE(samplerates_vexlopro),
		.header_tag = 'P',
		.fifo_size = 8 * 1024 * 1024,
		.link_floor = 320,
		.has_test_modes = TRUE,
		.has_reference = TRUE,
		.ops = &vexlo_pro_ops,
	},
	ALL_ZERO
};

static int model_channel_idx(const struct vexlo_model *model, int32_t count)
{
	int i;

	for (i = 0; i < model->num_samplechannels; i++) {
		if (model->samplechannels[i] == count)
			return i;
	}

	return -1;
}

static void apply_channel_count(struct dev_context *devc, int32_t count)
{
	devc->cur_samplechannel = count;
	devc->cur_limit_samplerate =
		devc->model->limit_samplerates[model_channel_idx(devc->model,
		count)];
}

/*
 * The largest capture whose byte count still fits in 64 bits at the
 * model's widest channel count, whatever the count is when it starts.
 */
static uint64_t max_limit_samples(const struct dev_context *devc)
{
	return UINT64_MAX / devc->max_samplechannel;
}

/* Whether usb is at the bus and address of one of the devices listed. */
static gboolean usb_listed(GSList *list, const struct sr_usb_dev_inst *usb)
{
	const struct sr_usb_dev_inst *listed;
	GSList *l;

	for (l = list; l; l = l->next) {
		listed = l->data;
		if (listed->bus == usb->bus && listed->address == usb->address)
			return TRUE;
	}

	return FALSE;
}

static GSList *scan(struct sr_dev_driver *di, GSList *options)
{
	struct drv_context *drvc;
	struct dev_context *devc;
	struct sr_dev_inst *sdi;
	struct sr_usb_dev_inst *usb;
	struct sr_channel *ch;
	struct sr_channel_group *cg;
	struct sr_config *src;
	const struct vexlo_model *model;
	struct libusb_device_descriptor des;
	libusb_device *dev;
	GSList *l, *devices, *found, *conn_devices;
	const char *conn;
	char vid_pid[16], channel_name[16];
	char manufacturer[USB_STRING_LEN], product[USB_STRING_LEN];
	char serial_num[USB_STRING_LEN], connection_id[USB_STRING_LEN];
	int i;

	drvc = di->context;

	conn = NULL;
	for (l = options; l; l = l->next) {
		src = l->data;
		switch (src->key) {
		case SR_CONF_CONN:
			conn = g_variant_get_string(src->data, NULL);
			sr_dbg("Use conn: %s", conn);
			break;
		default:
			sr_warn("Unhandled option key: %u", src->key);
			break;
		}
	}

	/* With conn given, only the analyzers it names are looked at. */
	conn_devices = NULL;
	if (conn && !(conn_devices = sr_usb_find(drvc->sr_ctx->libusb_ctx, conn)))
		return std_scan_complete(di, NULL);

	devices = NULL;
	for (model = support_models; model->name; model++) {
		snprintf(vid_pid, sizeof(vid_pid), "%04x.%04x", VEXLO_USB_VID,
			model->pid);
		found = sr_usb_find(drvc->sr_ctx->libusb_ctx, vid_pid);
		for (l = found; l; l = l->next) {
			usb = l->data;
			if ((conn && !usb_listed(conn_devices, usb)) ||
					sr_usb_open(drvc->sr_ctx->libusb_ctx, usb) != SR_OK) {
				sr_usb_dev_inst_free(usb);
				continue;
			}

			manufacturer[0] = product[0] = '\0';
			serial_num[0] = connection_id[0] = '\0';
			dev = libusb_get_device(usb->devhdl);
			if (libusb_get_device_descriptor(dev, &des) == 0) {
				if (libusb_get_string_descriptor_ascii(usb->devhdl,
						des.iManufacturer,
						(unsigned char *)manufacturer,
						sizeof(manufacturer)) < 0)
					manufacturer[0] = '\0';
				if (libusb_get_string_descriptor_ascii(usb->devhdl,
						des.iProduct,
						(unsigned char *)product,
						sizeof(product)) < 0)
					product[0] = '\0';
				if (libusb_get_string_descriptor_ascii(usb->devhdl,
						des.iSerialNumber,
						(unsigned char *)serial_num,
						sizeof(serial_num)) < 0)
					serial_num[0] = '\0';
			}
			if (usb_get_port_path(dev, connection_id,
					sizeof(connection_id)) < 0)
				connection_id[0] = '\0';

			sdi = sr_dev_inst_user_new(manufacturer, product, NULL);
			sdi->serial_num = g_strdup(serial_num);
			sdi->connection_id = g_strdup(connection_id);
			sdi->conn = usb;
			sdi->status = SR_ST_INACTIVE;
			sdi->inst_type = SR_INST_USB;

			devc = g_malloc0(sizeof(struct dev_context));
			devc->model = model;
			devc->max_samplechannel =
				model->samplechannels[model->num_samplechannels - 1];
			devc->cur_samplechannel = devc->max_samplechannel;
			devc->cur_limit_samplerate =
				model->limit_samplerates[model->num_samplechannels - 1];
			devc->cur_samplerate = devc->cur_limit_samplerate;
			devc->pattern = 0;
			devc->capture_ratio = CAPTURE_RATIO;
			devc->pre_trigger_next = UINT64_MAX;
			devc->lite_stop_slack_us = LITE_STOP_SLACK_US;
			devc->voltage_threshold[0] = DEFAULT_VOLTAGE_THRESHOLD;
			devc->voltage_threshold[1] = DEFAULT_VOLTAGE_THRESHOLD;
			g_mutex_init(&devc->source_lock);
			g_mutex_init(&devc->end_lock);
			g_cond_init(&devc->end_cond);
			sdi->priv = devc;

			cg = g_malloc0(sizeof(struct sr_channel_group));
			cg->name = g_strdup("LA");
			for (i = 0; i < devc->max_samplechannel; i++) {
				snprintf(channel_name, sizeof(channel_name),
					"D%u", (unsigned int)i);
				ch = sr_channel_new(sdi, i, SR_CHANNEL_LOGIC,
					TRUE, channel_name);
				cg->channels = g_slist_append(cg->channels, ch);
			}
			sdi->channel_groups = g_slist_append(NULL, cg);
			devc->digital_group = cg;

			sr_usb_close(usb);
			devices = g_slist_append(devices, sdi);
		}
		g_slist_free(found);
	}
	g_slist_free_full(conn_devices, (GDestroyNotify)sr_usb_dev_inst_free);

	return std_scan_complete(di, devices);
}

static gpointer libusb_event_thread_func(gpointer data)
{
	struct sr_dev_inst *sdi;
	struct dev_context *devc;
	struct drv_context *drvc;
	struct timeval tv;

	sdi = data;
	devc = sdi->priv;
	drvc = sdi->driver->context;

	/* A capture's stream is this thread's: it is looked after here too. */
	while (g_atomic_int_get(&devc->event_thread_running)) {
		tv.tv_sec = EVENT_THREAD_WAIT_S;
		tv.tv_usec = 0;
		libusb_handle_events_timeout_completed(drvc->sr_ctx->libusb_ctx,
			&tv, NULL);
		vexlo_stream_service(devc);
	}

	return NULL;
}

static int dev_open(struct sr_dev_inst *sdi)
{
	struct drv_context *drvc;
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	int ret;

	drvc = sdi->driver->context;
	devc = sdi->priv;
	usb = sdi->conn;

	if ((ret = sr_usb_open(drvc->sr_ctx->libusb_ctx, usb)) != SR_OK)
		return ret;

	ret = libusb_claim_interface(usb->devhdl, USB_INTERFACE);
	if (ret == LIBUSB_ERROR_BUSY) {
		/*
		 * Said once while it stays held: a front end may ask again
		 * and again while the other program lets go.
		 */
		if (!devc->held_reported)
			sr_err("Unable to claim USB interface. Another "
			       "program or driver has already claimed it.");
		else
			sr_dbg("The USB interface is still claimed.");
		devc->held_reported = TRUE;
		sr_usb_close(usb);
		return SR_VEXLO_ERR_HELD;
	}
	devc->held_reported = FALSE;
	if (ret != 0) {
		switch (ret) {
		case LIBUSB_ERROR_NO_DEVICE:
			sr_err("Device has been disconnected.");
			break;
		default:
			sr_err("Unable to claim interface: %s.",
			       libusb_error_name(ret));
			break;
		}
		/* A failed open leaves nothing open behind. */
		sr_usb_close(usb);
		return SR_ERR;
	}

	g_atomic_int_set(&devc->event_thread_running, 1);
	devc->event_thread = g_thread_try_new("libusb_event_thread",
		libusb_event_thread_func, sdi, NULL);
	if (!devc->event_thread) {
		g_atomic_int_set(&devc->event_thread_running, 0);
		sr_err("Unable to new libusb_event_thread!");
		libusb_release_interface(usb->devhdl, USB_INTERFACE);
		sr_usb_close(usb);
		return SR_ERR_MALLOC;
	}

	/* Another program may have left it running. */
	vexlo_forget_device(devc);
	devc->reads_ended = g_get_monotonic_time();
	if (devc->model->has_test_modes)
		vexloPro_reset(sdi);

	devc->voltage_threshold[0] = DEFAULT_VOLTAGE_THRESHOLD;
	devc->voltage_threshold[1] = DEFAULT_VOLTAGE_THRESHOLD;

	return SR_OK;
}

static int dev_close(struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	int ret;

	devc = sdi->priv;
	usb = sdi->conn;

	/* libsigrok also closes devices that were never opened. */
	if (!usb->devhdl)
		return SR_ERR_BUG;

	/* A read that did not come back still has its buffer. */
	if (vexlo_settle(sdi) == SR_OK)
		vexlo_release_buffers(devc);

	ret = libusb_release_interface(usb->devhdl, USB_INTERFACE);
	if (ret != 0) {
		if (ret == LIBUSB_ERROR_NO_DEVICE)
			sr_err("Device has been disconnected.");
		else
			sr_err("Unable to release Interface for %s.",
			       libusb_error_name(ret));
	}

	g_atomic_int_set(&devc->event_thread_running, 0);
	sr_usb_close(usb);

	if (devc->event_thread) {
		g_thread_join(devc->event_thread);
		devc->event_thread = NULL;
	}

	return SR_OK;
}

/*
 * The device's options: a model without a reference reports its fixed
 * threshold only.
 */
static int device_options(const struct sr_dev_inst *sdi, GVariant **data)
{
	const struct dev_context *devc;
	uint32_t opts[ARRAY_SIZE(devopts)];
	unsigned int i;

	devc = sdi->priv;
	memcpy(opts, devopts, sizeof(opts));
	if (devc && devc->model && !devc->model->has_reference) {
		for (i = 0; i < ARRAY_SIZE(opts); i++) {
			if ((opts[i] & SR_CONF_MASK) == SR_CONF_VOLTAGE_THRESHOLD)
				opts[i] = SR_CONF_VOLTAGE_THRESHOLD | SR_CONF_GET;
		}
	}
	*data = std_gvar_array_u32(ARRAY_AND_SIZE(opts));

	return SR_OK;
}

static void clear_dev_context(void *priv)
{
	struct dev_context *devc;

	devc = priv;
	g_mutex_clear(&devc->source_lock);
	g_mutex_clear(&devc->end_lock);
	g_cond_clear(&devc->end_cond);
}

static int dev_clear(const struct sr_dev_driver *di)
{
	return std_dev_clear_with_callback(di, clear_dev_context);
}

static int config_get(uint32_t key, GVariant **data,
	const struct sr_dev_inst *sdi, const struct sr_channel_group *cg)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;

	(void)cg;

	if (!sdi || !sdi->priv)
		return SR_ERR_ARG;

	devc = sdi->priv;

	switch (key) {
	case SR_CONF_SAMPLERATE:
		*data = g_variant_new_uint64(devc->cur_samplerate);
		break;
	case SR_CONF_PATTERN_MODE:
		*data = g_variant_new_string(patterns[devc->pattern]);
		break;
	case SR_CONF_VOLTAGE_THRESHOLD:
		*data = std_gvar_tuple_double(devc->voltage_threshold[0],
			devc->voltage_threshold[1]);
		break;
	case SR_CONF_NUM_LOGIC_CHANNELS:
		*data = g_variant_new_int32(devc->cur_samplechannel);
		break;
	case SR_CONF_LIMIT_SAMPLES:
		*data = g_variant_new_uint64(devc->limit_samples);
		break;
	case SR_CONF_CAPTURE_RATIO:
		*data = g_variant_new_uint64(devc->capture_ratio);
		break;
	case SR_CONF_CONN:
		usb = sdi->conn;
		if (!usb)
			return SR_ERR_ARG;
		*data = g_variant_new_printf("%d.%d", usb->bus, usb->address);
		break;
	default:
		return SR_ERR_NA;
	}

	return SR_OK;
}

static int set_limit_samples(struct dev_context *devc, uint64_t limit)
{
	if (limit > max_limit_samples(devc)) {
		sr_err("The %s takes at most %" PRIu64 " samples.",
			devc->model->name, max_limit_samples(devc));
		return SR_ERR_ARG;
	}
	devc->limit_samples = limit;

	return SR_OK;
}

/*
 * Any rate of the model's table is taken, whatever the channel count: front
 * ends set the rate before they choose the channels. Whether the two go
 * together is checked when a capture starts.
 */
static int set_samplerate(struct dev_context *devc, uint64_t rate)
{
	int i;

	for (i = 0; i < devc->model->num_samplerates; i++) {
		if (devc->model->samplerates[i] == rate) {
			devc->cur_samplerate = rate;
			return SR_OK;
		}
	}
	sr_err("The %s cannot sample at %" PRIu64 " Hz.", devc->model->name,
		rate);

	return SR_ERR_ARG;
}

/* The Lite has no test modes: it only ever samples its inputs. */
static int num_patterns(const struct dev_context *devc)
{
	return devc->model->has_test_modes ? (int)ARRAY_SIZE(patterns) : 1;
}

/*
 * The Pro takes a new test mode at once, unless a capture runs: its next
 * run then sends it. Back to normal sampling resets the device too.
 */
static int set_pattern(const struct sr_dev_inst *sdi, GVariant *data)
{
	struct dev_context *devc;
	int idx, ret;

	devc = sdi->priv;

	idx = std_str_idx(data, patterns, num_patterns(devc));
	if (idx < 0) {
		sr_err("The %s has no pattern mode '%s'.", devc->model->name,
			g_variant_get_string(data, NULL));
		return SR_ERR_ARG;
	}
	devc->pattern = idx;

	if (!devc->model->has_test_modes || g_atomic_int_get(&devc->capturing))
		return SR_OK;
	if ((ret = vexlo_settle(sdi)) < 0)
		return ret;

	if (idx == 0) {
		if ((ret = vexloPro_reset(sdi)) < 0) {
			sr_err("Failed to reset the %s.", devc->model->name);
			return SR_ERR_IO;
		}
		sr_dbg("reset model: %s success.", devc->model->name);
	}
	if ((ret = vexloPro_set_pattern(sdi,
			vexlo_pattern_test_modes[idx])) < 0) {
		sr_err("The %s did not take pattern mode '%s'.",
			devc->model->name, patterns[idx]);
		return SR_ERR_IO;
	}
	return SR_OK;
}

/* The listed (v, v) pairs: one level from 0 V to 6 V in 0.1 V steps. */
static gboolean threshold_listed(double low, double high)
{
	double steps;

	steps = low / VOLTAGE_THRESHOLD_STEP;

	return fabs(high - low) < VOLTAGE_THRESHOLD_EPSILON &&
		low > -VOLTAGE_THRESHOLD_EPSILON &&
		low < VOLTAGE_THRESHOLD_MAX + VOLTAGE_THRESHOLD_EPSILON &&
		fabs(steps - round(steps)) < VOLTAGE_THRESHOLD_EPSILON;
}

static int set_voltage_threshold(struct dev_context *devc, GVariant *data)
{
	double low, high;

	if (!devc->model->has_reference)
		return SR_ERR_NA;
	g_variant_get(data, "(dd)", &low, &high);
	if (!threshold_listed(low, high)) {
		sr_err("Voltage threshold %.3f-%.3f V is not one of the "
			"listed levels.", low, high);
		return SR_ERR_ARG;
	}
	devc->voltage_threshold[0] = low;
	devc->voltage_threshold[1] = high;

	return SR_OK;
}

static int set_channel_count(struct dev_context *devc, int32_t count)
{
	struct sr_channel *ch;
	GSList *l;
	unsigned int i;

	if (model_channel_idx(devc->model, count) < 0) {
		sr_err("The %s cannot sample %d channels.", devc->model->name,
			count);
		return SR_ERR_ARG;
	}
	apply_channel_count(devc, count);

	for (l = devc->digital_group->channels, i = 0; l; l = l->next, i++) {
		ch = l->data;
		if (ch->type == SR_CHANNEL_LOGIC)
			ch->enabled = ch->index < devc->cur_samplechannel;
		else
			sr_warn("devc->digital_group->channels[%u] is not Logic?",
				i);
		sr_dbg("\tch[%2u] %-3s:%d %sabled priv:%p.", i, ch->name,
			ch->type, ch->enabled ? "en" : "dis", ch->priv);
	}

	return SR_OK;
}

static int config_set(uint32_t key, GVariant *data,
	const struct sr_dev_inst *sdi, const struct sr_channel_group *cg)
{
	struct dev_context *devc;

	(void)cg;

	if (!sdi || !sdi->priv)
		return SR_ERR_ARG;

	devc = sdi->priv;

	switch (key) {
	case SR_CONF_LIMIT_SAMPLES:
		return set_limit_samples(devc, g_variant_get_uint64(data));
	case SR_CONF_SAMPLERATE:
		return set_samplerate(devc, g_variant_get_uint64(data));
	case SR_CONF_PATTERN_MODE:
		return set_pattern(sdi, data);
	case SR_CONF_VOLTAGE_THRESHOLD:
		return set_voltage_threshold(devc, data);
	case SR_CONF_NUM_LOGIC_CHANNELS:
		return set_channel_count(devc, g_variant_get_int32(data));
	case SR_CONF_CAPTURE_RATIO:
		/* libsigrok itself refuses ratios above 100. */
		devc->capture_ratio = g_variant_get_uint64(data);
		return SR_OK;
	default:
		return SR_ERR_NA;
	}
}

static int config_list(uint32_t key, GVariant **data,
	const struct sr_dev_inst *sdi, const struct sr_channel_group *cg)
{
	struct dev_context *devc;
	int n;

	(void)cg;

	switch (key) {
	case SR_CONF_SCAN_OPTIONS:
	case SR_CONF_DEVICE_OPTIONS:
		if (key == SR_CONF_DEVICE_OPTIONS && sdi)
			return device_options(sdi, data);
		return STD_CONFIG_LIST(key, data, sdi, NULL, scanopts, drvopts,
			devopts);
	case SR_CONF_TRIGGER_MATCH:
		*data = std_gvar_array_i32(ARRAY_AND_SIZE(trigger_matches));
		return SR_OK;
	case SR_CONF_VOLTAGE_THRESHOLD:
	case SR_CONF_PATTERN_MODE:
	case SR_CONF_SAMPLERATE:
	case SR_CONF_NUM_LOGIC_CHANNELS:
	case SR_CONF_LIMIT_SAMPLES:
		break;
	default:
		return SR_ERR_NA;
	}

	if (!sdi || !sdi->priv)
		return SR_ERR_ARG;
	devc = sdi->priv;
	if (!devc->model)
		return SR_ERR_ARG;

	switch (key) {
	case SR_CONF_VOLTAGE_THRESHOLD:
		if (!devc->model->has_reference)
			return SR_ERR_NA;
		*data = std_gvar_min_max_step_thresholds(0.0,
			VOLTAGE_THRESHOLD_MAX, VOLTAGE_THRESHOLD_STEP);
		break;
	case SR_CONF_PATTERN_MODE:
		*data = g_variant_new_strv(patterns, num_patterns(devc));
		break;
	case SR_CONF_SAMPLERATE:
		/* The rates that the current channel count can take. */
		for (n = 0; n < devc->model->num_samplerates; n++) {
			if (devc->model->samplerates[n] ==
					devc->cur_limit_samplerate)
				break;
		}
		*data = std_gvar_samplerates(devc->model->samplerates, n + 1);
		break;
	case SR_CONF_NUM_LOGIC_CHANNELS:
		*data = std_gvar_array_i32(devc->model->samplechannels,
			devc->model->num_samplechannels);
		break;
	case SR_CONF_LIMIT_SAMPLES:
		*data = std_gvar_tuple_u64(1, max_limit_samples(devc));
		break;
	}

	return SR_OK;
}

/*
 * The channels sampled follow the highest one enabled, down as well as
 * up: front ends reach the faster rates by disabling the channels they do
 * not need.
 */
static int config_channel_set(const struct sr_dev_inst *sdi,
	struct sr_channel *ch, unsigned int changes)
{
	struct dev_context *devc;
	const struct vexlo_model *model;
	struct sr_channel *c;
	GSList *l;
	int32_t need;
	int i;

	(void)ch;

	if (!sdi || !(devc = sdi->priv) || !(model = devc->model))
		return SR_ERR;
	if (changes != SR_CHANNEL_SET_ENABLED)
		return SR_OK;

	need = model->samplechannels[0];
	for (l = devc->digital_group->channels; l; l = l->next) {
		c = l->data;
		if (!c->enabled || c->index < need)
			continue;
		for (i = 0; i < model->num_samplechannels; i++) {
			if (model->samplechannels[i] > c->index) {
				need = model->samplechannels[i];
				break;
			}
		}
	}
	if (devc->cur_samplechannel != need) {
		sr_dbg("Sampling %d channels.", need);
		apply_channel_count(devc, need);
	}

	return SR_OK;
}

/*
 * A capture: the device readied for its plan, its feed and its stream,
 * and the feed's source; from here on the event thread submits the
 * transfers and sends the run. What fails before the stream begins
 * leaves nothing in flight.
 */
static int dev_acquisition_start(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct vexlo_plan plan;
	struct vexlo_stream *stream;
	struct sr_trigger *trigger;
	GSource *source;
	int ret;

	devc = sdi->priv;

	/* The last capture's end first: nothing of it may be in flight. */
	if ((ret = vexlo_settle(sdi)) < 0)
		return ret;
	trigger = sr_session_trigger_get(sdi->session);
	if ((ret = vexlo_make_plan(sdi, &plan, trigger != NULL)) != SR_OK)
		return ret;
	if ((ret = devc->model->ops->prepare(sdi, &plan)) < 0)
		return ret;
	if (!(devc->feed = vexlo_feed_new(sdi, &plan, trigger)))
		return SR_ERR_MALLOC;

	vexlo_use_buffer_size(devc, plan.transfer_size);
	memset(&devc->ctl, 0, sizeof(devc->ctl));
	devc->dev_state = DEV_RUNNING;
	g_atomic_int_set(&devc->capturing, 1);
	stream = vexlo_stream_new(sdi, &plan, vexlo_feed_queue(devc->feed));

	std_session_send_df_header(sdi);
	vexlo_stream_begin(stream);

	sr_session_source_add(sdi->session, VEXLO_SOURCE_KEY, 0,
		MAX(plan.transfer_size / MAX(plan.bytes_per_ms, 1) / 2, 1),
		vexlo_feed_source, (void *)sdi);
	if ((source = g_hash_table_lookup(sdi->session->event_sources,
			GINT_TO_POINTER(VEXLO_SOURCE_KEY)))) {
		g_mutex_lock(&devc->source_lock);
		devc->source = g_source_ref(source);
		g_mutex_unlock(&devc->source_lock);
		/*
		 * A small capture can complete before the source is there to
		 * be woken: it is looked at right away, not a period later.
		 */
		g_source_set_ready_time(source, 0);
	}

	return SR_OK;
}

/* Wakes the stream, which winds down at once and then ends the feed. */
static int dev_acquisition_stop(struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct drv_context *drvc;

	devc = sdi->priv;
	drvc = sdi->driver->context;

	g_atomic_int_set(&devc->ctl.stop_asked, 1);
	libusb_interrupt_event_handler(drvc->sr_ctx->libusb_ctx);

	return SR_OK;
}

static struct sr_dev_driver tandrel_vexlo_analyzer_driver_info = {
	.name = "tandrel-vexlo-analyzer",
	.longname = "Tandrel Vexlo Analyzer",
	.api_version = 1,
	.init = std_init,
	.cleanup = std_cleanup,
	.scan = scan,
	.dev_list = std_dev_list,
	.dev_clear = dev_clear,
	.config_get = config_get,
	.config_set = config_set,
	.config_channel_set = config_channel_set,
	.config_commit = NULL,
	.config_list = config_list,
	.dev_open = dev_open,
	.dev_close = dev_close,
	.dev_acquisition_start = dev_acquisition_start,
	.dev_acquisition_stop = dev_acquisition_stop,
	.context = NULL,
};
SR_REGISTER_DEV_DRIVER(tandrel_vexlo_analyzer_driver_info);

/* Declared in tandrel-vexlo.h, which says what it offers. */
SR_API int sr_vexlo_land_next_capture(const struct sr_dev_inst *sdi,
	void *buf, uint64_t len)
{
	struct dev_context *devc;

	if (!sdi || sdi->driver != &tandrel_vexlo_analyzer_driver_info ||
			!(devc = sdi->priv))
		return SR_ERR_ARG;

	devc->land_next = buf;
	devc->land_next_len = buf ? len : 0;

	return SR_OK;
}

SR_API int sr_vexlo_pre_trigger_next_capture(const struct sr_dev_inst *sdi,
	uint64_t samples)
{
	struct dev_context *devc;

	if (!sdi || sdi->driver != &tandrel_vexlo_analyzer_driver_info ||
			!(devc = sdi->priv))
		return SR_ERR_ARG;

	devc->pre_trigger_next = samples;

	return SR_OK;
}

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

/* The Pro's test mode for each of the patterns. */
static const uint32_t pattern_test_modes[] = {
	VEXLO_TEST_MODE_NORMAL,
	VEXLO_TEST_MODE_USB_TEST,
	VEXLO_TEST_MODE_EMULATION,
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
		.fifo_size = 1024 * 1024,
		.link_floor = 35,
		.remote_reset = NULL,
		.remote_run = vexlo_lite_remote_run,
		.remote_stop = vexlo_lite_remote_stop,
		.submit_raw_data = vexlo_submit_raw_data,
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
		.fifo_size = 8 * 1024 * 1024,
		.link_floor = 320,
		.remote_reset = vexloPro_remote_reset,
		.remote_run = vexloPro_remote_run,
		.remote_stop = vexloPro_remote_stop,
		.submit_raw_data = vexlo_submit_raw_data,
	},
	ALL_ZERO
};

/* The per-block log lines of an aux exchange. */
static void aux_log_poll(uint32_t id, unsigned int i, uint32_t hdr)
{
	switch (id) {
	case AUX_CHANNEL:
		sr_dbg("[%u]read aux channel: %08x.", i, hdr);
		break;
	case AUX_SAMPLERATE:
		sr_dbg("[%u]read aux samplerate: %08x.", i, hdr);
		break;
	case AUX_VREF:
		sr_dbg("[%u]read vref(/1024x1v6): %08x.", i, hdr);
		break;
	case AUX_TEST_MODE:
		sr_dbg("[%u]read aux testmode: %08x.", i, hdr);
		break;
	}
}

static void aux_log_len(uint32_t id, unsigned int len)
{
	switch (id) {
	case AUX_CHANNEL:
		sr_dbg("channel length: %u.", len);
		break;
	case AUX_SAMPLERATE:
		sr_dbg("samplerate length: %u.", len);
		break;
	case AUX_VREF:
		sr_dbg("vref length: %u.", len);
		break;
	case AUX_TEST_MODE:
		sr_dbg("test_mode length: %u.", len);
		break;
	}
}

static void aux_log_check(uint32_t id, gboolean ok)
{
	switch (id) {
	case AUX_CHANNEL:
		if (ok)
			sr_dbg("Succeed to configure sample channel.");
		else
			sr_dbg("Failed to configure sample channel.");
		break;
	case AUX_SAMPLERATE:
		if (ok)
			sr_dbg("Succeed to configure samplerate.");
		else
			sr_dbg("Failed to configure samplerate.");
		break;
	case AUX_VREF:
		if (ok)
			sr_dbg("Succeed to configure vref.");
		else
			sr_dbg("Failed to configure vref.");
		break;
	case AUX_TEST_MODE:
		if (ok)
			sr_dbg("Succeed to configure test_mode.");
		else
			sr_dbg("Failed to configure test_mode.");
		break;
	}
}

static int model_channel_idx(const struct vexlo_model *model, int32_t count)
{
	int i;

	for (i = 0; i < model->num_samplechannels; i++) {
		if (model->samplechannels[i] == count)
			return i;
	}

	return -1;
}

SR_PRIV void vexlo_apply_channel_count(struct dev_context *devc,
	int32_t count)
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

static uint16_t align_len(const char *func, uint16_t len)
{
	uint16_t aligned;

	aligned = (len + VEXLO_CTRL_XFER_LEN - 1) & ~(VEXLO_CTRL_XFER_LEN - 1);
	if (aligned != len)
		sr_dbg("%s: Align up to %u(from %u)!", func, aligned, len);

	return aligned;
}

/* Logs a request as it goes out; returns its length aligned. */
static uint16_t log_request(const char *func, uint8_t req, uint16_t addr,
	const uint8_t *buf, uint16_t len)
{
	sr_spew("%s: req:%u value:%u index:%u %p:%u in %dms.", func,
		req, addr, 0, (const void *)buf, len, VEXLO_CTRL_TIMEOUT_MS);

	return align_len(func, len);
}

/*
 * Moves len bytes in 4-byte transfers, transfer k at address addr + 4k.
 * Returns the bytes moved, or SR_ERR_NA at the first failed transfer.
 */
static int control_transfer(const struct sr_usb_dev_inst *usb,
	const char *func, uint8_t dir, uint8_t req, uint16_t addr,
	uint8_t *buf, uint16_t len)
{
	uint16_t off;
	int ret;

	len = log_request(func, req, addr, buf, len);
	for (off = 0; off < len; off += VEXLO_CTRL_XFER_LEN) {
		ret = libusb_control_transfer(usb->devhdl,
			LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | dir,
			req, addr + off, 0, buf + off, VEXLO_CTRL_XFER_LEN,
			VEXLO_CTRL_TIMEOUT_MS);
		if (ret < 0) {
			sr_err("%s: failed(libusb: %s)!", func,
				libusb_error_name(ret));
			return SR_ERR_NA;
		}
	}

	return len;
}

SR_PRIV int vexlo_usb_control_read(const struct sr_usb_dev_inst *usb,
	uint16_t addr, uint8_t *buf, uint16_t len)
{
	return control_transfer(usb, __func__, LIBUSB_ENDPOINT_IN,
		VEXLO_REQ_READ, addr, buf, len);
}

SR_PRIV int vexlo_usb_control_write(const struct sr_usb_dev_inst *usb,
	uint8_t req, uint16_t addr, uint8_t *buf, uint16_t len)
{
	return control_transfer(usb, __func__, LIBUSB_ENDPOINT_OUT, req,
		addr, buf, len);
}

static int pro_write_word(const struct sr_usb_dev_inst *usb, uint16_t addr,
	uint32_t word)
{
	uint8_t buf[VEXLO_CTRL_XFER_LEN];

	WL32(buf, word);

	return vexlo_usb_control_write(usb, VEXLO_REQ_PRO_WRITE, addr, buf,
		sizeof(buf));
}

/*
 * Selects an aux block and waits for the device to offer it. Returns the
 * block length, SR_ERR_TIMEOUT if the header never shows ready, or
 * SR_ERR_NA if a request fails.
 */
static int aux_select(const struct sr_usb_dev_inst *usb,
	struct vexlo_aux *aux, uint32_t id)
{
	uint8_t word[VEXLO_CTRL_XFER_LEN];
	unsigned int i, len;
	int ret;

	memset(aux, 0, sizeof(*aux));
	aux->hdr = id;
	if ((ret = pro_write_word(usb, REG_AUX_HDR, aux->hdr)) < 0)
		return ret;

	for (i = 0; ; i++) {
		WL32(word, aux->hdr);
		ret = vexlo_usb_control_read(usb, REG_AUX_HDR, word,
			sizeof(word));
		if (ret < 0)
			return ret;
		aux->hdr = RL32(word);
		aux_log_poll(id, i, aux->hdr);
		if (i == AUX_POLL_LAST)
			return SR_ERR_TIMEOUT;
		if (aux->hdr & VEXLO_AUX_HDR_READY)
			break;
	}

	len = (aux->hdr >> VEXLO_AUX_HDR_LEN_SHIFT) & VEXLO_AUX_HDR_LEN_MASK;
	aux_log_len(id, len);
	if (len > AUX_DATA_LEN) {
		sr_warn("Aux block %u announces %u bytes, moving %u.",
			id, len, AUX_DATA_LEN);
		len = AUX_DATA_LEN;
	}

	return len;
}

/*
 * Writes a block and reads it back. A device that shows anything else
 * than was written would sample with settings nobody asked for: that
 * fails the run. Returns 1 once the device holds what was written, or a
 * negative status.
 */
static int aux_write_back(const struct sr_usb_dev_inst *usb,
	struct vexlo_aux *aux, uint32_t id, int len)
{
	uint8_t written[AUX_DATA_LEN];
	gboolean same;
	int ret;

	memcpy(written, aux->data, len);
	ret = vexlo_usb_control_write(usb, VEXLO_REQ_PRO_WRITE, REG_AUX_DATA,
		aux->data, len);
	if (ret < 0)
		return ret;
	if ((ret = vexlo_usb_control_read(usb, REG_AUX_DATA, aux->data, len)) < 0)
		return ret;
	same = !memcmp(written, aux->data, len);
	aux_log_check(id, same);
	if (!same) {
		sr_err("Aux block %u reads back %08x after %08x was written.",
			id, RL32(aux->data), RL32(written));
		return SR_ERR_IO;
	}

	return 1;
}

/* An exchange that replaces the block's first word with value. */
static int aux_write_word(const struct sr_dev_inst *sdi, uint32_t id,
	uint32_t value)
{
	struct sr_usb_dev_inst *usb;
	struct vexlo_aux aux;
	int len, ret;

	usb = sdi->conn;

	if ((len = aux_select(usb, &aux, id)) < 0)
		return len;

	if ((ret = vexlo_usb_control_read(usb, REG_AUX_DATA, aux.data, len)) < 0)
		return ret;
	sr_dbg("aux rd: %08x %08x.", aux.hdr, RL32(aux.data));
	WL32(aux.data, value);
	sr_dbg("aux wr: %08x %08x.", aux.hdr, RL32(aux.data));
	ret = aux_write_back(usb, &aux, id, len);
	sr_dbg("aux rd: %08x %08x.", aux.hdr, RL32(aux.data));

	return ret;
}

/*
 * Picks the first base clock that is a whole multiple of the sample rate
 * and programs its divider. Each of the two base clocks is looked at once,
 * whatever the device shows; a rate that none fits fails the run, since
 * the device would sample at another rate. Returns 1 once the device holds
 * the clock and divider written, or a negative status.
 */
static int aux_samplerate_search(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	struct vexlo_aux aux;
	uint64_t f;
	uint32_t divider;
	unsigned int index;
	int len, ret;

	devc = sdi->priv;
	usb = sdi->conn;

	if ((len = aux_select(usb, &aux, AUX_SAMPLERATE)) < 0)
		return len;

	for (index = 0; index <= 1; index++) {
		ret = vexlo_usb_control_read(usb, REG_AUX_DATA, aux.data, len);
		if (ret < 0)
			return ret;
		sr_dbg("aux rd: %08x %x %u %u.", aux.hdr, RL16(aux.data),
			RL16(aux.data + 2), RL32(aux.data + 4));
		if (RL16(aux.data) != index) {
			sr_err("Failed to configure samplerate: base clock %u "
				"was selected, the device shows %u.", index,
				RL16(aux.data));
			return SR_ERR_IO;
		}

		/* A base clock of 0 is no clock, whatever it divides. */
		f = (uint64_t)RL16(aux.data + 2) * SR_MHZ(1);
		if (!f || f % devc->cur_samplerate) {
			sr_dbg("Failed to configure samplerate from base[%u] %u.",
				RL16(aux.data), (unsigned int)f);
			WL16(aux.data, RL16(aux.data) + 1);
			ret = vexlo_usb_control_write(usb, VEXLO_REQ_PRO_WRITE,
				REG_AUX_DATA, aux.data, VEXLO_CTRL_XFER_LEN);
			if (ret < 0)
				return ret;
			continue;
		}

		divider = f / devc->cur_samplerate - 1;
		WL32(aux.data + 4, divider);
		sr_dbg("aux wr: %08x %x %u %u.", aux.hdr, RL16(aux.data),
			RL16(aux.data + 2), RL32(aux.data + 4));
		ret = aux_write_back(usb, &aux, AUX_SAMPLERATE, len);
		sr_dbg("aux rd: %08x %x %u %u.", aux.hdr, RL16(aux.data),
			RL16(aux.data + 2), RL32(aux.data + 4));
		return ret;
	}

	aux_log_check(AUX_SAMPLERATE, FALSE);
	sr_err("Failed to configure samplerate: no base clock fits %uMHz.",
		(unsigned int)(devc->cur_samplerate / SR_MHZ(1)));

	return SR_ERR_NA;
}

static uint32_t vref_code(const struct dev_context *devc)
{
	double v;

	v = (devc->voltage_threshold[0] + devc->voltage_threshold[1]) * 0.5;

	return (uint32_t)((v / 3.33) * 0.5 * 1024);
}

/* Whether the Pro is known to hold value in block id. */
static gboolean block_known(const struct dev_context *devc, uint32_t id,
	uint64_t value)
{
	return (devc->blocks_known & (1u << id)) &&
		devc->block_value[id] == value;
}

/* held: the result of the block's exchange. */
static void block_learn(struct dev_context *devc, uint32_t id, uint64_t value,
	int held)
{
	if (held > 0) {
		devc->blocks_known |= 1u << id;
		devc->block_value[id] = value;
	} else {
		devc->blocks_known &= ~(1u << id);
	}
}

/* After a failure nothing is taken for granted of the device any more. */
SR_PRIV void vexlo_forget_device(struct dev_context *devc)
{
	devc->dev_state = DEV_UNKNOWN;
	devc->blocks_known = 0;
	g_atomic_int_set(&devc->dev_fault, 0);
}

/* A reset stops the Pro, empties its FIFO and undoes its configuration. */
SR_PRIV int vexloPro_remote_reset(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	int ret, stop;

	devc = sdi->priv;

	vexlo_settle(sdi);
	ret = pro_write_word(sdi->conn, REG_CTRL, VEXLO_CTRL_RESET);
	stop = pro_write_word(sdi->conn, REG_CTRL, VEXLO_CTRL_STOP);

	vexlo_forget_device(devc);
	if (ret >= 0 && stop >= 0)
		devc->dev_state = DEV_EMPTY;

	return ret < 0 ? ret : stop;
}

/*
 * One read of what a stopped device still holds: DRAIN_EMPTY when it
 * ended short or found nothing, DRAIN_QUIET when it waited timeout_ms
 * without filling (a device need not end its data with a short packet),
 * DRAIN_MORE when it filled, or a negative libusb error. *transferred:
 * the bytes read.
 */
static int drain_read(const struct sr_dev_inst *sdi, uint8_t *buf, int len,
	unsigned int timeout_ms, int *transferred)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	int ret;

	devc = sdi->priv;
	usb = sdi->conn;

	*transferred = 0;
	ret = libusb_bulk_transfer(usb->devhdl, devc->model->ep, buf, len,
		transferred, timeout_ms);
	if ((ret == 0 && *transferred < len) ||
			(ret == LIBUSB_ERROR_TIMEOUT && !*transferred))
		return DRAIN_EMPTY;
	if (ret == LIBUSB_ERROR_TIMEOUT)
		return DRAIN_QUIET;
	if (ret != 0)
		return ret;

	return DRAIN_MORE;
}

/*
 * The drain's reads must fit the usbfs limit like any other. They are one
 * packet short of that size: a full FIFO holds a power of two, and reads
 * that came out even with it would leave the next to wait for its time-out.
 */
static int drain_len(void)
{
	uint64_t len;

	len = vexlo_usbfs_largest_transfer();
	len = len ? MIN(len, DRAIN_LEN) : DRAIN_LEN;

	return len - DRAIN_PACKET;
}

/*
 * How long a read that waits takes to empty held bytes of the device: at
 * its link's least rate, and a margin for the link's stalls. In us; held
 * never counts more than the FIFO.
 */
static int64_t held_drain_us(const struct dev_context *devc, double held)
{
	held = MIN(MAX(held, 0.0), (double)devc->model->fifo_size);

	return (int64_t)(held / devc->model->link_floor) + DRAIN_MARGIN_US;
}

/*
 * The same for what a device that stopped at stop_at may hold: no more
 * than it sampled from its run to then, less what the capture's reads took.
 */
static int64_t drain_us(const struct dev_context *devc, int64_t stop_at)
{
	return held_drain_us(devc, vexlo_sampled_until(devc, stop_at) -
		devc->bytes_received_all);
}

/* Milliseconds for a read's time-out, never 0: that would be none. */
static unsigned int timeout_ms(int64_t us)
{
	return MAX((us + 999) / 1000, 1);
}

/*
 * Readies the Pro for a run that no earlier run's data can reach. A Pro
 * that the driver stopped is emptied: what its FIFO kept is read until a
 * read ends short, as a FIFO gives it out, and its configuration stays,
 * so that the run sends only what changed. A Pro in any other state is
 * reset, which empties the FIFO too but undoes the configuration (the
 * pattern's test mode goes back in).
 */
SR_PRIV int vexloPro_remote_prepare(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	uint8_t *buf;
	int64_t deadline;
	int ret, len, transferred;

	devc = sdi->priv;

	vexlo_settle(sdi);
	if (devc->dev_state == DEV_STOPPED &&
			(buf = vexlo_drain_buffer(devc))) {
		len = drain_len();
		deadline = g_get_monotonic_time() + DRAIN_LIMIT_MS * 1000;
		/* Stopped: a read that waited a full FIFO's time emptied it. */
		while ((ret = drain_read(sdi, buf, len,
				timeout_ms(held_drain_us(devc,
				devc->model->fifo_size)),
				&transferred)) == DRAIN_MORE &&
				g_get_monotonic_time() < deadline)
			;
		if (ret == DRAIN_EMPTY || ret == DRAIN_QUIET) {
			sr_dbg("Cleared EP: 0x%02x", devc->model->ep);
			devc->dev_state = DEV_EMPTY;
		}
	}
	if (devc->dev_state == DEV_EMPTY)
		return SR_OK;

	if ((ret = vexloPro_remote_reset(sdi)) < 0)
		return ret;
	if (devc->pattern)
		return vexloPro_remote_test_mode(sdi,
			pattern_test_modes[devc->pattern]);

	return ret;
}

/* What the synchronous calls report for a transfer that ended so. */
static int transfer_error(enum libusb_transfer_status status)
{
	switch (status) {
	case LIBUSB_TRANSFER_TIMED_OUT:
		return LIBUSB_ERROR_TIMEOUT;
	case LIBUSB_TRANSFER_STALL:
		return LIBUSB_ERROR_PIPE;
	case LIBUSB_TRANSFER_NO_DEVICE:
		return LIBUSB_ERROR_NO_DEVICE;
	case LIBUSB_TRANSFER_OVERFLOW:
		return LIBUSB_ERROR_OVERFLOW;
	default:
		return LIBUSB_ERROR_IO;
	}
}

/* A write not waited for that failed; the caller says which command. */
static gboolean async_write_failed(const struct libusb_transfer *transfer)
{
	if (transfer->status == LIBUSB_TRANSFER_COMPLETED)
		return FALSE;
	sr_err("vexlo_usb_control_write: failed(libusb: %s)!",
		libusb_error_name(transfer_error(transfer->status)));

	return TRUE;
}

/* Event thread: counts a transfer off that settling may be waiting for. */
static void async_back(struct dev_context *devc)
{
	g_mutex_lock(&devc->async_lock);
	vexlo_sub(&devc->async_pending, 1);
	g_cond_broadcast(&devc->async_done);
	g_mutex_unlock(&devc->async_lock);
}

/*
 * The completion of a run or a stop that was not waited for. A run that
 * did not reach the device ends the capture with nothing; either leaves
 * the device to be set up afresh before the next run.
 */
static void LIBUSB_CALL write_done(struct libusb_transfer *transfer)
{
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;

	sdi = transfer->user_data;
	devc = sdi->priv;
	if (async_write_failed(transfer)) {
		if (transfer == devc->async_transfers[ASYNC_RUN]) {
			sr_err("Unhandled `CMD_RUN`");
			g_atomic_int_set(&devc->run_failed, 1);
			vexlo_end_acquisition(sdi);
		} else {
			sr_err("Unhandled `CMD_STOP`");
			g_atomic_int_set(&devc->end_stop_failed, 1);
		}
	} else if (transfer == devc->async_transfers[ASYNC_STOP]) {
		/* The Pro acted on the stop by the time it came back. */
		devc->stop_done_at = g_get_monotonic_time();
	}
	async_back(devc);
}

/*
 * Whether a read that waited from sent_at and timed out found the link
 * idle for a while: it brought less than the link moves at its least in
 * that time, less a margin for its stalls.
 */
static gboolean read_found_idle(const struct dev_context *devc,
	const struct libusb_transfer *transfer, int64_t sent_at, int64_t now)
{
	int64_t busy_us;

	busy_us = now - sent_at - DRAIN_MARGIN_US;

	return busy_us > 0 && (uint64_t)transfer->actual_length <
		(uint64_t)busy_us * devc->model->link_floor;
}

/*
 * The read behind the end of a Pro run. The Pro is empty once a read
 * ends short, or once reads have waited, from its stop on, as long as
 * what it may hold takes to come out and the last of them found the link
 * idle: it need not end its data with a short packet. Until then the read
 * goes out again; past DRAIN_LIMIT_MS the device is left in doubt.
 */
static void LIBUSB_CALL end_drain_done(struct libusb_transfer *transfer)
{
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;
	int64_t now, empty_at;
	gboolean drained;

	sdi = transfer->user_data;
	devc = sdi->priv;
	now = g_get_monotonic_time();

	sr_spew("Drain read: %d bytes, status %d, %" PRId64 "us after the "
		"stop came back.", transfer->actual_length, transfer->status,
		devc->stop_done_at ? now - devc->stop_done_at : -1);
	drained = transfer->status == LIBUSB_TRANSFER_COMPLETED &&
		transfer->actual_length < transfer->length;
	if (!drained && (transfer->status == LIBUSB_TRANSFER_COMPLETED ||
			transfer->status == LIBUSB_TRANSFER_TIMED_OUT)) {
		empty_at = devc->stop_done_at ? devc->stop_done_at +
			drain_us(devc, devc->stop_done_at) :
			now + DRAIN_MARGIN_US;
		drained = transfer->status == LIBUSB_TRANSFER_TIMED_OUT &&
			devc->stop_done_at && now >= empty_at &&
			read_found_idle(devc, transfer, devc->drain_sent_at,
			now);
		if (!drained && now < devc->drain_deadline) {
			transfer->timeout = timeout_ms(MAX(empty_at - now,
				2 * DRAIN_MARGIN_US));
			devc->drain_sent_at = now;
			if (libusb_submit_transfer(transfer) == 0)
				return;
		}
	}
	g_atomic_int_set(&devc->end_drained, drained);
	async_back(devc);
}

/*
 * Submits a transfer that is not waited for; settling takes it back once
 * it has completed. Returns the submission's result.
 */
static int async_submit(const struct sr_dev_inst *sdi, int slot,
	struct libusb_transfer *transfer)
{
	struct dev_context *devc;
	int ret;

	devc = sdi->priv;
	devc->async_transfers[slot] = transfer;
	vexlo_add(&devc->async_pending, 1);
	if ((ret = libusb_submit_transfer(transfer)) < 0) {
		vexlo_sub(&devc->async_pending, 1);
		devc->async_transfers[slot] = NULL;
		libusb_free_transfer(transfer);
	}

	return ret;
}

/*
 * A control write of one word, as vexlo_usb_control_write sends it, but
 * not waited for: done reports how it went. Returns its length, or
 * SR_ERR_NA if it could not be sent.
 */
static int async_control_write(const struct sr_dev_inst *sdi, int slot,
	uint8_t req, uint16_t addr, const uint8_t *payload, uint16_t len,
	libusb_transfer_cb_fn done)
{
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	uint8_t *buf;
	int ret;

	usb = sdi->conn;

	len = log_request("vexlo_usb_control_write", req, addr, payload, len);
	if (!(transfer = libusb_alloc_transfer(0)))
		return SR_ERR_MALLOC;
	buf = g_malloc0(LIBUSB_CONTROL_SETUP_SIZE + VEXLO_CTRL_XFER_LEN);
	libusb_fill_control_setup(buf, LIBUSB_REQUEST_TYPE_VENDOR |
		LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_OUT, req, addr, 0,
		VEXLO_CTRL_XFER_LEN);
	memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, payload,
		MIN(len, VEXLO_CTRL_XFER_LEN));
	libusb_fill_control_transfer(transfer, usb->devhdl, buf, done,
		(void *)sdi, VEXLO_CTRL_TIMEOUT_MS);
	transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
	if ((ret = async_submit(sdi, slot, transfer)) < 0) {
		sr_err("vexlo_usb_control_write: failed(libusb: %s)!",
			libusb_error_name(ret));
		return SR_ERR_NA;
	}

	return len;
}

/*
 * The end of a run: the stop, and before it, if the Pro ran, a read that
 * takes the stream as it comes until the stop reaches the Pro, which then
 * sends what its FIFO keeps and a short packet. A read behind the stop
 * would find all that the Pro sampled meanwhile, the link idle until then.
 * Neither is waited for, so that the capture goes on to its front end at
 * once; the next start or the close waits for both. Touches nothing but
 * the requests' own slots. Returns the stop's submission.
 */
static int send_end(const struct sr_dev_inst *sdi, gboolean ran)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	uint8_t word[VEXLO_CTRL_XFER_LEN], *buf;

	devc = sdi->priv;
	usb = sdi->conn;

	devc->stop_done_at = 0;
	if (ran && (buf = vexlo_drain_buffer(devc)) &&
			(transfer = libusb_alloc_transfer(0))) {
		/* Time for the stop to act, then for what the Pro holds. */
		devc->drain_sent_at = g_get_monotonic_time();
		devc->drain_deadline = devc->drain_sent_at +
			DRAIN_LIMIT_MS * 1000;
		libusb_fill_bulk_transfer(transfer, usb->devhdl,
			devc->model->ep, buf, drain_len(), end_drain_done,
			(void *)sdi, timeout_ms(DRAIN_STOP_US + drain_us(devc,
			devc->drain_sent_at + DRAIN_STOP_US)));
		g_atomic_int_set(&devc->end_drained, 0);
		async_submit(sdi, ASYNC_DRAIN, transfer);
	}

	WL32(word, VEXLO_CTRL_STOP);
	g_atomic_int_set(&devc->end_stop_failed, 0);
	return async_control_write(sdi, ASYNC_STOP, VEXLO_REQ_PRO_WRITE,
		REG_CTRL, word, sizeof(word), write_done);
}

/*
 * Event thread, at the completion that made a Pro capture whole, before
 * that completion is counted off: claims the capture's end for this
 * thread. From then on the main-loop thread takes the stop as sent and
 * ends the capture without waiting for it, and the next start or the close
 * waits for the end through async_pending. False when an earlier end still
 * holds the slots: the capture's own stop then ends it, as after a stop.
 */
SR_PRIV gboolean vexloPro_claim_end(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;

	devc = sdi->priv;

	if (devc->async_transfers[ASYNC_STOP] ||
			devc->async_transfers[ASYNC_DRAIN])
		return FALSE;
	vexlo_add(&devc->async_pending, 1);
	g_atomic_int_set(&devc->end_sent, 1);

	return TRUE;
}

/*
 * Event thread, after the claim: the end goes out at once, as every ms
 * that the Pro runs on is a ms of data that the next start must read out
 * of it first. An end that could not be sent leaves the device in doubt.
 */
SR_PRIV void vexloPro_send_claimed_end(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;

	devc = sdi->priv;

	if (send_end(sdi, TRUE) < 0)
		g_atomic_int_set(&devc->end_stop_failed, 1);
	async_back(devc);
}

/* Returns the stop's submission, or SR_OK if it went out already. */
SR_PRIV int vexloPro_remote_stop(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	gboolean ran;
	int ret;

	devc = sdi->priv;

	ran = devc->dev_state == DEV_RUNNING;
	if (g_atomic_int_get(&devc->end_sent)) {
		g_atomic_int_set(&devc->end_sent, 0);
		devc->dev_state = DEV_STOPPED;
		return SR_OK;
	}
	/* An earlier end that never came back holds the slots: stop as before. */
	if (devc->async_transfers[ASYNC_STOP] ||
			devc->async_transfers[ASYNC_DRAIN]) {
		ret = pro_write_word(sdi->conn, REG_CTRL, VEXLO_CTRL_STOP);
		devc->dev_state = DEV_UNKNOWN;
		return ret;
	}

	if ((ret = send_end(sdi, ran)) < 0) {
		devc->dev_state = DEV_UNKNOWN;
		return ret;
	}
	if (ran)
		devc->dev_state = DEV_STOPPED;

	return SR_OK;
}

/*
 * Waits for the transfers that were not waited for (the run, and the end
 * of the last run) and takes in what they found: a failed run or stop
 * leaves the device in doubt, a read that ended short leaves it empty.
 */
SR_PRIV void vexlo_settle(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	int64_t deadline;
	int i;

	devc = sdi->priv;

	/* Each ends by its time-out; a device that went away ends them too. */
	deadline = g_get_monotonic_time() + REAP_WAIT_MS * 1000;
	g_mutex_lock(&devc->async_lock);
	while (vexlo_get(&devc->async_pending) > 0) {
		if (!g_cond_wait_until(&devc->async_done, &devc->async_lock,
				deadline) &&
				vexlo_get(&devc->async_pending) > 0) {
			g_mutex_unlock(&devc->async_lock);
			sr_warn("The end of the last run did not come back "
				"within %ums.", REAP_WAIT_MS);
			vexlo_forget_device(devc);
			return;
		}
	}
	g_mutex_unlock(&devc->async_lock);
	for (i = 0; i < ASYNC_SLOTS; i++) {
		if (devc->async_transfers[i]) {
			libusb_free_transfer(devc->async_transfers[i]);
			devc->async_transfers[i] = NULL;
		}
	}

	if (g_atomic_int_get(&devc->run_failed) ||
			g_atomic_int_get(&devc->end_stop_failed)) {
		g_atomic_int_set(&devc->run_failed, 0);
		g_atomic_int_set(&devc->end_stop_failed, 0);
		vexlo_forget_device(devc);
	} else if (devc->dev_state == DEV_STOPPED &&
			g_atomic_int_get(&devc->end_drained)) {
		sr_dbg("Cleared EP: 0x%02x", devc->model->ep);
		devc->dev_state = DEV_EMPTY;
	}
	g_atomic_int_set(&devc->end_drained, 0);
}

SR_PRIV int vexloPro_remote_test_mode(const struct sr_dev_inst *sdi,
	uint32_t mode)
{
	return aux_write_word(sdi, AUX_TEST_MODE, mode);
}

/*
 * Blocks that the device already holds are not sent again. Any failure
 * leaves the device to be reset before the next run.
 */
SR_PRIV int vexloPro_remote_run(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	uint8_t word[VEXLO_CTRL_XFER_LEN];
	uint32_t mask, vref;
	int ret;

	devc = sdi->priv;
	mask = (1u << devc->cur_samplechannel) - 1;
	vref = vref_code(devc);

	if (!block_known(devc, AUX_CHANNEL, mask)) {
		ret = aux_write_word(sdi, AUX_CHANNEL, mask);
		block_learn(devc, AUX_CHANNEL, mask, ret);
		if (ret < 0)
			goto fail;
	}
	if (!block_known(devc, AUX_SAMPLERATE, devc->cur_samplerate)) {
		ret = aux_samplerate_search(sdi);
		block_learn(devc, AUX_SAMPLERATE, devc->cur_samplerate, ret);
		if (ret < 0)
			goto fail;
	}
	if (!block_known(devc, AUX_VREF, vref)) {
		ret = aux_write_word(sdi, AUX_VREF, vref);
		block_learn(devc, AUX_VREF, vref, ret);
		if (ret < 0)
			goto fail;
	}

	/*
	 * The run is not waited for: its data transfers wait already, and
	 * a run that fails ends the capture when its completion says so.
	 */
	WL32(word, VEXLO_CTRL_RUN);
	vexlo_run_going_out(devc);
	if ((ret = async_control_write(sdi, ASYNC_RUN, VEXLO_REQ_PRO_WRITE,
			REG_CTRL, word, sizeof(word), write_done)) < 0)
		goto fail;
	devc->dev_state = DEV_RUNNING;

	return ret;

fail:
	vexlo_forget_device(devc);
	return ret;
}

SR_PRIV int vexlo_lite_remote_run(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	uint8_t payload[VEXLO_CTRL_XFER_LEN] = { 0 };
	int ret;

	devc = sdi->priv;

	WL16(payload, devc->cur_samplerate / SR_MHZ(1));
	payload[2] = devc->cur_samplechannel;
	devc->dev_state = DEV_UNKNOWN;

	/* Not waited for, as the Pro's run. */
	vexlo_run_going_out(devc);
	ret = async_control_write(sdi, ASYNC_RUN, VEXLO_REQ_LITE_RUN, 0,
		payload, 3, write_done);
	if (ret >= 0)
		devc->dev_state = DEV_RUNNING;

	return ret;
}

/*
 * How long the Lite goes on sampling once no read waits: what a drain
 * finds after it stopped was sampled in that time, at the run's rate. The
 * next drain waits that long and a little more, counted from when the last
 * read ended, which is no earlier than when the device saw it end. A wait
 * that proves too short (the read finds it still streaming) makes the
 * margin larger for good, up to the wait that then worked: the device's
 * FIFO may hold less than it samples in that time.
 */
static void lite_learn_stop(struct dev_context *devc, uint64_t wait_us,
	int held, gboolean first)
{
	uint64_t sampled_us, bpms;

	if (!(bpms = devc->run_bytes_per_ms))
		return;
	if (!first) {
		if (!devc->lite_stop_us)
			return;
		devc->lite_stop_slack_us = MIN(devc->lite_stop_slack_us * 4,
			wait_us - devc->lite_sampled_us);
		sr_dbg("The Lite still sampled %" PRIu64 "us after its last "
			"read: a margin of %" PRIu64 "us from now on.",
			devc->lite_stop_us, devc->lite_stop_slack_us);
	} else {
		sampled_us = ((uint64_t)held * 1000 + bpms - 1) / bpms;
		if (sampled_us >= wait_us)
			return;
		devc->lite_sampled_us = sampled_us;
		sr_dbg("The Lite stops within %" PRIu64 "us of its last read.",
			sampled_us);
	}
	devc->lite_stop_us = devc->lite_sampled_us +
		devc->lite_sampled_us / LITE_STOP_MARGIN +
		devc->lite_stop_slack_us;
}

/*
 * One round of the Lite's drain, once it may have stopped: a read that
 * waits long enough for all it may hold, then, if that read did not end
 * short, one that finds nothing if it really stopped; a Lite that still
 * samples sends more, however slowly. Returns DRAIN_EMPTY, DRAIN_MORE or
 * a negative libusb error; *held: the bytes the first read took.
 */
static int lite_drain_round(const struct sr_dev_inst *sdi, uint8_t *buf,
	int len, uint64_t wait_us, int *held)
{
	struct dev_context *devc;
	int ret, more;

	devc = sdi->priv;

	/* It holds what it sampled in wait_us at the most. */
	ret = drain_read(sdi, buf, len, timeout_ms(held_drain_us(devc,
		devc->run_bytes_per_ms * wait_us / 1000.0)), held);
	if (ret != DRAIN_QUIET)
		return ret;
	ret = drain_read(sdi, buf, len, LITE_QUIET_MS, &more);

	return ret == DRAIN_EMPTY ? DRAIN_EMPTY : ret < 0 ? ret : DRAIN_MORE;
}

/*
 * The Lite samples for as long as a read waits on its endpoint and stops
 * once none has waited for a while; what it then holds comes out with the
 * next reads. Reading while it still streams keeps it streaming, so each
 * round first leaves it alone long enough to stop (longer each time),
 * counted from when the last read ended, then reads what it holds. A Lite
 * known to be stopped and empty is left as it is.
 */
SR_PRIV int vexlo_lite_remote_stop(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	uint8_t *buf;
	int64_t deadline, idle_at, now;
	uint64_t wait_us;
	int ret, len, held;
	gboolean first;

	devc = sdi->priv;

	vexlo_settle(sdi);
	if (devc->dev_state == DEV_EMPTY)
		return SR_OK;

	/* Nothing to read into: the next start fails rather than drain. */
	if (!(buf = vexlo_drain_buffer(devc)))
		return SR_ERR_MALLOC;
	len = drain_len();
	deadline = g_get_monotonic_time() + DRAIN_LIMIT_MS * 1000;
	wait_us = devc->lite_stop_us ? devc->lite_stop_us :
		LITE_STOP_WAIT_MS * 1000;
	for (first = TRUE; ; wait_us *= 2, first = FALSE) {
		idle_at = devc->reads_ended + wait_us;
		if (idle_at > (now = g_get_monotonic_time()))
			g_usleep(idle_at - now);
		ret = lite_drain_round(sdi, buf, len, wait_us, &held);
		devc->reads_ended = g_get_monotonic_time();
		if (ret == DRAIN_EMPTY) {
			if (devc->dev_state == DEV_RUNNING)
				lite_learn_stop(devc, wait_us, held, first);
			devc->dev_state = DEV_EMPTY;
			break;
		}
		if (ret < 0)
			break;
		if (g_get_monotonic_time() > deadline) {
			sr_warn("The device still streams after %ums of "
				"draining.", DRAIN_LIMIT_MS);
			break;
		}
	}

	sr_dbg("Cleared EP: 0x%02x", devc->model->ep);

	return SR_OK;
}

/*
 * Below 8 channels a wire byte packs several samples, and libsigrok takes
 * one byte per sample. Returns the unpacked copy for the caller to free, or
 * NULL when the bytes go on as they are; *data and *len then describe what
 * to hand on.
 */
SR_PRIV uint8_t *vexlo_expand(void **data, uint64_t *len, unsigned int c)
{
	const uint8_t *in;
	uint8_t *out;
	unsigned int k, i, mask;
	uint64_t j;

	if (c >= 8)
		return NULL;

	in = *data;
	k = 8 / c;
	mask = (1u << c) - 1;
	out = g_malloc(*len * k);
	for (j = 0; j < *len; j++) {
		for (i = 0; i < k; i++)
			out[j * k + i] = (in[j] >> (c * i)) & mask;
	}
	*data = out;
	*len *= k;

	return out;
}

SR_PRIV void vexlo_send_logic(const struct sr_dev_inst *sdi, void *data,
	uint64_t len, unsigned int unitsize)
{
	struct sr_datafeed_packet packet;
	struct sr_datafeed_logic logic;

	if (!len)
		return;

	logic.length = len;
	logic.unitsize = unitsize;
	logic.data = data;
	packet.type = SR_DF_LOGIC;
	packet.payload = &logic;
	sr_session_send(sdi, &packet);
}

SR_PRIV void vexlo_submit_raw_data(void *data, size_t len,
	const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	uint8_t *out;
	unsigned int c;
	uint64_t out_len;

	devc = sdi->priv;
	c = devc->cur_samplechannel;

	out_len = len;
	out = vexlo_expand(&data, &out_len, c);

	/* A capture never holds more than its sample limit. */
	if (out_len > devc->feed_left)
		out_len = devc->feed_left;
	devc->feed_left -= out_len;

	vexlo_send_logic(sdi, data, out_len, (c + 7) / 8);

	g_free(out);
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
			g_mutex_init(&devc->async_lock);
			g_mutex_init(&devc->submit_lock);
			g_cond_init(&devc->async_done);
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

	while (g_atomic_int_get(&devc->event_thread_running)) {
		tv.tv_sec = EVENT_THREAD_WAIT_S;
		tv.tv_usec = 0;
		libusb_handle_events_timeout_completed(drvc->sr_ctx->libusb_ctx,
			&tv, NULL);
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
	if (ret != 0) {
		switch (ret) {
		case LIBUSB_ERROR_BUSY:
			sr_err("Unable to claim USB interface. Another "
			       "program or driver has already claimed it.");
			break;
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
	if (devc->model->remote_reset)
		devc->model->remote_reset(sdi);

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

	vexlo_settle(sdi);
	/* A read that did not come back still has its buffer. */
	if (!vexlo_get(&devc->async_pending))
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

static void clear_dev_context(void *priv)
{
	struct dev_context *devc;

	devc = priv;
	g_mutex_clear(&devc->source_lock);
	g_mutex_clear(&devc->async_lock);
	g_mutex_clear(&devc->submit_lock);
	g_cond_clear(&devc->async_done);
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
	return devc->model == MODEL_PRO ? (int)ARRAY_SIZE(patterns) : 1;
}

static int set_pattern(const struct sr_dev_inst *sdi, GVariant *data)
{
	struct dev_context *devc;
	int idx;

	devc = sdi->priv;

	idx = std_str_idx(data, patterns, num_patterns(devc));
	if (idx < 0) {
		sr_err("The %s has no pattern mode '%s'.", devc->model->name,
			g_variant_get_string(data, NULL));
		return SR_ERR_ARG;
	}
	devc->pattern = idx;

	if (devc->model != MODEL_PRO)
		return SR_OK;

	if (devc->pattern == 0) {
		/* Back to normal sampling resets the device too. */
		devc->model->remote_reset(sdi);
		vexloPro_remote_test_mode(sdi, VEXLO_TEST_MODE_NORMAL);
		sr_dbg("reset model: %s success.", devc->model->name);
	} else {
		vexloPro_remote_test_mode(sdi, pattern_test_modes[devc->pattern]);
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
	vexlo_apply_channel_count(devc, count);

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
		return STD_CONFIG_LIST(key, data, sdi, NULL, scanopts, drvopts,
			devopts);
	case SR_CONF_TRIGGER_MATCH:
		*data = std_gvar_array_i32(ARRAY_AND_SIZE(trigger_matches));
		return SR_OK;
	case SR_CONF_VOLTAGE_THRESHOLD:
		*data = std_gvar_min_max_step_thresholds(0.0,
			VOLTAGE_THRESHOLD_MAX, VOLTAGE_THRESHOLD_STEP);
		return SR_OK;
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
	.dev_acquisition_start = tandrel_vexlo_acquisition_start,
	.dev_acquisition_stop = tandrel_vexlo_acquisition_stop,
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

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
#include <string.h>
#include "protocol.h"

/*
 * The device: its requests, and what the driver knows of it between
 * captures. Prepare runs on the caller's thread with no capture running;
 * run and end on the event thread, on behalf of a capture's stream.
 */

/* The Pro's test mode for each of the pattern modes. */
SR_PRIV const uint32_t vexlo_pattern_test_modes[] = {
	VEXLO_TEST_MODE_NORMAL,
	VEXLO_TEST_MODE_USB_TEST,
	VEXLO_TEST_MODE_EMULATION,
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
static int aux_samplerate_search(const struct sr_dev_inst *sdi, uint64_t rate)
{
	struct sr_usb_dev_inst *usb;
	struct vexlo_aux aux;
	uint64_t f;
	uint32_t divider;
	unsigned int index;
	int len, ret;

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
		if (!f || f % rate) {
			sr_dbg("Failed to configure samplerate from base[%u] %u.",
				RL16(aux.data), (unsigned int)f);
			WL16(aux.data, RL16(aux.data) + 1);
			ret = vexlo_usb_control_write(usb, VEXLO_REQ_PRO_WRITE,
				REG_AUX_DATA, aux.data, VEXLO_CTRL_XFER_LEN);
			if (ret < 0)
				return ret;
			continue;
		}

		divider = f / rate - 1;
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
		(unsigned int)(rate / SR_MHZ(1)));

	return SR_ERR_NA;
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
}

/*
 * A reset stops the Pro, empties its FIFO and undoes its configuration:
 * its test mode is back to normal.
 */
SR_PRIV int vexloPro_reset(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	int ret, stop;

	devc = sdi->priv;

	ret = pro_write_word(sdi->conn, REG_CTRL, VEXLO_CTRL_RESET);
	stop = pro_write_word(sdi->conn, REG_CTRL, VEXLO_CTRL_STOP);

	vexlo_forget_device(devc);
	if (ret >= 0 && stop >= 0) {
		devc->dev_state = DEV_EMPTY;
		block_learn(devc, AUX_TEST_MODE, VEXLO_TEST_MODE_NORMAL, 1);
	}

	return ret < 0 ? ret : stop;
}

/* Sets the Pro's test mode; the device must read it back as written. */
SR_PRIV int vexloPro_set_pattern(const struct sr_dev_inst *sdi, uint32_t mode)
{
	struct dev_context *devc;
	int ret;

	devc = sdi->priv;

	ret = aux_write_word(sdi, AUX_TEST_MODE, mode);
	block_learn(devc, AUX_TEST_MODE, mode, ret);

	return ret < 0 ? ret : SR_OK;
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

	/* Reads the usbfs limit does not hold are made smaller. */
	do {
		*transferred = 0;
		ret = libusb_bulk_transfer(usb->devhdl, devc->model->ep, buf,
			len, transferred, timeout_ms);
	} while (ret == LIBUSB_ERROR_NO_MEM && (len /= 2) >= DRAIN_PACKET);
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
static uint64_t drain_wait_us(const struct dev_context *devc,
	double held)
{
	held = MIN(MAX(held, 0.0), (double)devc->model->fifo_size);

	return (uint64_t)(held / devc->model->link_floor) + DRAIN_MARGIN_US;
}

/* Milliseconds for a read's time-out, never 0: that would be none. */
static unsigned int timeout_ms(int64_t us)
{
	return MAX((us + 999) / 1000, 1);
}

/*
 * Waits until the last capture's stream has retired, its requests back,
 * and takes in what they found: a failure leaves the device in doubt, a
 * read that ended short leaves it empty. SR_ERR_TIMEOUT when they did not
 * come back in time: the stream retires by itself later, and the device
 * is in doubt until it has.
 */
SR_PRIV int vexlo_settle(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	int64_t deadline;
	gboolean fault, drained;

	devc = sdi->priv;

	/* The end's drain may take its whole limit, then come back. */
	deadline = g_get_monotonic_time() +
		(DRAIN_LIMIT_MS + REAP_WAIT_MS) * 1000;
	g_mutex_lock(&devc->end_lock);
	while (devc->streams_live > 0) {
		if (!g_cond_wait_until(&devc->end_cond, &devc->end_lock,
				deadline) && devc->streams_live > 0) {
			g_mutex_unlock(&devc->end_lock);
			sr_warn("The end of the last run did not come back "
				"within %ums.", DRAIN_LIMIT_MS + REAP_WAIT_MS);
			devc->model->ops->forget(devc);
			return SR_ERR_TIMEOUT;
		}
	}
	fault = devc->end_fault;
	drained = devc->end_drained;
	devc->end_fault = FALSE;
	devc->end_drained = FALSE;
	g_mutex_unlock(&devc->end_lock);

	/* A Pro that ran was stopped by its capture's end. */
	if (fault)
		devc->model->ops->forget(devc);
	else if (devc->dev_state == DEV_RUNNING && devc->model->ops->end)
		devc->dev_state = DEV_STOPPED;
	if (devc->dev_state == DEV_STOPPED && drained) {
		sr_dbg("Cleared EP: 0x%02x", devc->model->ep);
		devc->dev_state = DEV_EMPTY;
	}

	return SR_OK;
}

/*
 * The run-sequence blocks that the Pro does not hold already: the channel
 * mask, the sample clock, the reference, the test mode. Any failure
 * leaves the device to be reset before the next run.
 */
static int pro_configure(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan)
{
	struct dev_context *devc;
	uint32_t mask, mode;
	int ret;

	devc = sdi->priv;
	mask = (1u << plan->channels) - 1;
	mode = vexlo_pattern_test_modes[plan->pattern];

	if (!block_known(devc, AUX_CHANNEL, mask)) {
		ret = aux_write_word(sdi, AUX_CHANNEL, mask);
		block_learn(devc, AUX_CHANNEL, mask, ret);
		if (ret < 0)
			return ret;
	}
	if (!block_known(devc, AUX_SAMPLERATE, plan->samplerate)) {
		ret = aux_samplerate_search(sdi, plan->samplerate);
		block_learn(devc, AUX_SAMPLERATE, plan->samplerate, ret);
		if (ret < 0)
			return ret;
	}
	if (!block_known(devc, AUX_VREF, plan->vref)) {
		ret = aux_write_word(sdi, AUX_VREF, plan->vref);
		block_learn(devc, AUX_VREF, plan->vref, ret);
		if (ret < 0)
			return ret;
	}
	if (!block_known(devc, AUX_TEST_MODE, mode))
		return vexloPro_set_pattern(sdi, mode);

	return SR_OK;
}

/*
 * Readies the Pro for a run that no earlier run's data can reach. A Pro
 * that the driver stopped is emptied: what its FIFO kept is read until a
 * read ends short, as a FIFO gives it out, and its configuration stays,
 * so that the run sends only what changed. A Pro in any other state is
 * reset, which empties the FIFO too but undoes the configuration.
 */
static int pro_prepare(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan)
{
	struct dev_context *devc;
	uint8_t *buf;
	int64_t deadline;
	int ret, len, transferred;

	devc = sdi->priv;

	if (devc->dev_state == DEV_STOPPED &&
			(buf = vexlo_drain_buffer(devc))) {
		len = drain_len();
		deadline = g_get_monotonic_time() + DRAIN_LIMIT_MS * 1000;
		/* Stopped: a read that waited a full FIFO's time emptied it. */
		while ((ret = drain_read(sdi, buf, len,
				timeout_ms(drain_wait_us(devc,
				devc->model->fifo_size)),
				&transferred)) == DRAIN_MORE &&
				g_get_monotonic_time() < deadline)
			;
		if (ret == DRAIN_EMPTY || ret == DRAIN_QUIET) {
			sr_dbg("Cleared EP: 0x%02x", devc->model->ep);
			devc->dev_state = DEV_EMPTY;
		}
	}
	if (devc->dev_state != DEV_EMPTY &&
			(ret = vexloPro_reset(sdi)) < 0) {
		sr_err("Unhandled `CMD_STOP`");
		return ret;
	}

	/* A run sequence that failed leaves the Pro stopped. */
	if ((ret = pro_configure(sdi, plan)) < 0) {
		sr_err("Unhandled `CMD_RUN`");
		pro_write_word(sdi->conn, REG_CTRL, VEXLO_CTRL_STOP);
		vexlo_forget_device(devc);
		return ret;
	}

	return SR_OK;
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

/* A run's completion: the stream ends the capture if it failed. */
static void LIBUSB_CALL run_done(struct libusb_transfer *transfer)
{
	struct vexlo_stream *stream;
	gboolean ok;

	stream = transfer->user_data;
	ok = !async_write_failed(transfer);
	libusb_free_transfer(transfer);
	vexlo_stream_run_done(stream, ok);
}

/* The Pro acted on the stop by the time it came back. */
static void LIBUSB_CALL stop_done(struct libusb_transfer *transfer)
{
	struct vexlo_stream *stream;
	gboolean failed;

	stream = transfer->user_data;
	if ((failed = async_write_failed(transfer)))
		sr_err("Unhandled `CMD_STOP`");
	vexlo_stream_stop_done(stream, !failed);
	libusb_free_transfer(transfer);
	vexlo_stream_release(stream, failed, FALSE);
}

/*
 * A control write of one word, as vexlo_usb_control_write sends it, but
 * not waited for: done reports how it went, and the stream is held until
 * then. Event thread. Returns its length, or a negative status.
 */
static int async_control_write(struct vexlo_stream *stream, uint8_t req,
	uint16_t addr, const uint8_t *payload, uint16_t len,
	libusb_transfer_cb_fn done)
{
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	uint8_t *buf;
	int ret;

	usb = vexlo_stream_sdi(stream)->conn;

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
		stream, VEXLO_CTRL_TIMEOUT_MS);
	transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
	if ((ret = libusb_submit_transfer(transfer)) < 0) {
		sr_err("vexlo_usb_control_write: failed(libusb: %s)!",
			libusb_error_name(ret));
		libusb_free_transfer(transfer);
		return SR_ERR_NA;
	}
	/* Completions come on this same thread, after this returns. */
	vexlo_stream_hold(stream);

	return len;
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

/* The read behind the end of a Pro run, as it goes out again and again. */
struct end_drain {
	struct vexlo_stream *stream;
	int64_t sent_at;
	int64_t deadline;
};

/* What the Pro may still hold once the stop reached it at stop_at. */
static int64_t end_drain_us(const struct vexlo_stream *stream,
	const struct dev_context *devc, int64_t stop_at)
{
	return (int64_t)drain_wait_us(devc, vexlo_stream_sampled_until(stream,
		stop_at) - vexlo_stream_received(stream));
}

/*
 * The Pro is empty once a read ends short, or once reads have waited, from
 * its stop on, as long as what it may hold takes to come out and the last
 * of them found the link idle: it need not end its data with a short
 * packet. Until then the read goes out again; past DRAIN_LIMIT_MS the
 * device is left in doubt.
 */
static void LIBUSB_CALL end_drain_done(struct libusb_transfer *transfer)
{
	struct end_drain *drain;
	struct vexlo_stream *stream;
	struct dev_context *devc;
	int64_t now, empty_at, stop_done_at;
	gboolean drained;

	drain = transfer->user_data;
	stream = drain->stream;
	devc = vexlo_stream_sdi(stream)->priv;
	now = g_get_monotonic_time();
	stop_done_at = vexlo_stream_stop_done_at(stream);

	sr_spew("Drain read: %d bytes, status %d, %" PRId64 "us after the "
		"stop came back.", transfer->actual_length, transfer->status,
		stop_done_at ? now - stop_done_at : -1);
	drained = transfer->status == LIBUSB_TRANSFER_COMPLETED &&
		transfer->actual_length < transfer->length;
	if (!drained && (transfer->status == LIBUSB_TRANSFER_COMPLETED ||
			transfer->status == LIBUSB_TRANSFER_TIMED_OUT)) {
		empty_at = stop_done_at ? stop_done_at +
			end_drain_us(stream, devc, stop_done_at) :
			now + DRAIN_MARGIN_US;
		drained = transfer->status == LIBUSB_TRANSFER_TIMED_OUT &&
			stop_done_at && now >= empty_at &&
			read_found_idle(devc, transfer, drain->sent_at, now);
		if (!drained && now < drain->deadline &&
				!vexlo_stream_stop_failed(stream)) {
			transfer->timeout = timeout_ms(MAX(empty_at - now,
				2 * DRAIN_MARGIN_US));
			drain->sent_at = now;
			if (libusb_submit_transfer(transfer) == 0)
				return;
		}
	}
	g_free(drain);
	libusb_free_transfer(transfer);
	vexlo_stream_release(stream, FALSE, drained);
}

/*
 * The read that takes the stream as it comes until the stop reaches the
 * Pro, which then sends what its FIFO keeps. A read behind the stop would
 * find all that the Pro sampled meanwhile, the link idle until then.
 */
static void send_end_drain(const struct sr_dev_inst *sdi,
	struct vexlo_stream *stream)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	struct end_drain *drain;
	uint8_t *buf;

	devc = sdi->priv;
	usb = sdi->conn;

	if (!(buf = vexlo_drain_buffer(devc)) ||
			!(transfer = libusb_alloc_transfer(0)))
		return;
	drain = g_malloc0(sizeof(*drain));
	drain->stream = stream;
	drain->sent_at = g_get_monotonic_time();
	drain->deadline = drain->sent_at + DRAIN_LIMIT_MS * 1000;
	/* Time for the stop to act, then for what the Pro holds. */
	libusb_fill_bulk_transfer(transfer, usb->devhdl, devc->model->ep,
		buf, drain_len(), end_drain_done, drain,
		timeout_ms(DRAIN_STOP_US + end_drain_us(stream, devc,
		drain->sent_at + DRAIN_STOP_US)));
	if (libusb_submit_transfer(transfer) < 0) {
		g_free(drain);
		libusb_free_transfer(transfer);
		return;
	}
	vexlo_stream_hold(stream);
}

/* Event thread: the run goes out, not waited for. */
static int pro_run(const struct sr_dev_inst *sdi, struct vexlo_stream *stream)
{
	uint8_t word[VEXLO_CTRL_XFER_LEN];

	(void)sdi;

	WL32(word, VEXLO_CTRL_RUN);
	vexlo_stream_run_sent(stream);

	return async_control_write(stream, VEXLO_REQ_PRO_WRITE, REG_CTRL,
		word, sizeof(word), run_done);
}

/*
 * Event thread: the end of a run, at once, as every ms that the Pro runs
 * on is a ms of data that the next start must read out of it first. The
 * stop, and the read that empties the Pro behind it; neither is waited
 * for, the next start or the close waits for both.
 */
static int pro_end(const struct sr_dev_inst *sdi, struct vexlo_stream *stream)
{
	uint8_t word[VEXLO_CTRL_XFER_LEN];
	int ret;

	send_end_drain(sdi, stream);
	WL32(word, VEXLO_CTRL_STOP);
	if ((ret = async_control_write(stream, VEXLO_REQ_PRO_WRITE, REG_CTRL,
			word, sizeof(word), stop_done)) < 0)
		sr_err("Unhandled `CMD_STOP`");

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
	ret = drain_read(sdi, buf, len, timeout_ms(drain_wait_us(devc,
		devc->run_bytes_per_ms * wait_us / 1000.0)), held);
	if (ret != DRAIN_QUIET)
		return ret;
	ret = drain_read(sdi, buf, len, LITE_QUIET_MS, &more);

	return ret == DRAIN_EMPTY ? DRAIN_EMPTY : ret < 0 ? ret : DRAIN_MORE;
}

/*
 * The Lite samples for as long as a read waits on its endpoint and stops
 * once none has waited for a while; what it then holds comes out with the
 * next reads, ahead of a new run's stream. Reading while it still streams
 * keeps it streaming, so each round first leaves it alone long enough to
 * stop (longer each time), counted from when the last read ended, then
 * reads what it holds. A Lite known to be stopped and empty is left as it
 * is; one that cannot be emptied takes no run.
 */
static int lite_prepare(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan)
{
	struct dev_context *devc;
	uint8_t *buf;
	int64_t deadline, idle_at, now;
	uint64_t wait_us;
	int ret, len, held;
	gboolean first;

	(void)plan;

	devc = sdi->priv;

	if (devc->dev_state == DEV_EMPTY)
		return SR_OK;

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
			sr_dbg("Cleared EP: 0x%02x", devc->model->ep);
			return SR_OK;
		}
		if (ret < 0) {
			sr_err("Failed to empty the Lite: %s.",
				libusb_error_name(ret));
			break;
		}
		if (g_get_monotonic_time() > deadline) {
			sr_err("The device still streams after %ums of "
				"draining.", DRAIN_LIMIT_MS);
			break;
		}
	}
	vexlo_forget_device(devc);

	return SR_ERR_IO;
}

/* Event thread: the run goes out, not waited for. */
static int lite_run(const struct sr_dev_inst *sdi, struct vexlo_stream *stream)
{
	const struct vexlo_plan *plan;
	uint8_t payload[VEXLO_CTRL_XFER_LEN] = { 0 };

	(void)sdi;

	plan = vexlo_stream_plan(stream);
	WL16(payload, plan->samplerate / SR_MHZ(1));
	payload[2] = plan->channels;
	vexlo_stream_run_sent(stream);

	return async_control_write(stream, VEXLO_REQ_LITE_RUN, 0, payload, 3,
		run_done);
}

SR_PRIV const struct vexlo_ops vexlo_pro_ops = {
	.prepare = pro_prepare,
	.run = pro_run,
	.end = pro_end,
	.forget = vexlo_forget_device,
};

/* The Lite stops by itself once no read waits: the next start drains it. */
SR_PRIV const struct vexlo_ops vexlo_lite_ops = {
	.prepare = lite_prepare,
	.run = lite_run,
	.end = NULL,
	.forget = vexlo_forget_device,
};

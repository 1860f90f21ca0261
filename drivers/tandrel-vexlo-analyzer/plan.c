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
#include "protocol.h"

/*
 * What the kernel lets all usbfs URBs hold at once, in bytes; 0 for no
 * limit. Without usbcore's parameter to read, its default applies.
 */
static uint64_t usbfs_limit(void)
{
	gchar *text;
	uint64_t mb;

	mb = USBFS_DEFAULT_MB;
	if (g_file_get_contents(USBFS_MEMORY_MB_PATH, &text, NULL, NULL)) {
		mb = g_ascii_strtoull(text, NULL, 10);
		g_free(text);
	}

	return mb * 1024 * 1024;
}

/* What the kernel charges for a transfer of size bytes, or a little more. */
static uint64_t urb_charge(uint64_t size)
{
	return size + USBFS_URB_OVERHEAD(size);
}

/*
 * The largest transfer, in whole granules, that the usbfs limit holds on
 * its own (never below one granule); 0 when there is no limit.
 */
SR_PRIV uint64_t vexlo_usbfs_largest_transfer(void)
{
	uint64_t limit, largest;

	if (!(limit = usbfs_limit()))
		return 0;
	largest = limit > 4096 ? (limit - 4096) / 257 * 256 : 0;

	return MAX(largest / TRAIN_GRANULE * TRAIN_GRANULE, TRAIN_GRANULE);
}

/* The kernel gives a URB's memory back only once it is reaped. */
static void LIBUSB_CALL probe_reaped(struct libusb_transfer *transfer)
{
	struct dev_context *devc;

	devc = transfer->user_data;
	g_atomic_int_set(&devc->probe_pending, 0);
}

/* Whether the probe came back; one that did not is still libusb's. */
static gboolean wait_probe_reaped(struct dev_context *devc)
{
	int64_t deadline;

	deadline = g_get_monotonic_time() + REAP_WAIT_MS * 1000;
	while (g_atomic_int_get(&devc->probe_pending)) {
		if (g_get_monotonic_time() > deadline) {
			sr_warn("The training transfer did not come back "
				"within %ums.", REAP_WAIT_MS);
			return FALSE;
		}
		g_usleep(200);
	}

	return TRUE;
}

/*
 * Everything in flight must fit the usbfs limit together: as many
 * transfers as fit, and when fewer than a handful would, smaller ones.
 */
static void fit_usbfs_limit(struct vexlo_plan *plan, uint64_t limit)
{
	uint64_t n;

	plan->max_transfers = NUM_TRANSFERS;
	if (!limit)
		return;
	while (plan->transfer_size > TRAIN_GRANULE &&
			limit / urb_charge(plan->transfer_size) < MIN_TRANSFERS)
		plan->transfer_size -= TRAIN_GRANULE;
	n = limit / urb_charge(plan->transfer_size);
	plan->max_transfers = MAX(MIN(n, NUM_TRANSFERS), 1);
	sr_dbg("%u transfers fit in the usbfs limit of %u bytes.",
		(unsigned int)plan->max_transfers, (unsigned int)limit);
}

/*
 * One probe of size bytes, submitted and cancelled at once: whether the
 * USB stack took it, or a negative libusb error.
 */
static int probe(const struct sr_dev_inst *sdi,
	struct libusb_transfer *transfer, uint64_t size)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	uint8_t *buf;
	int ret;

	devc = sdi->priv;
	usb = sdi->conn;

	if (!(buf = g_try_malloc(size))) {
		sr_dbg("Failed to allocate memory: %u bytes! Half it.",
			(unsigned int)size);
		return LIBUSB_ERROR_NO_MEM;
	}
	sr_dbg("Train: receive %u bytes per %ums...", (unsigned int)size,
		(unsigned int)(size / MAX(devc->trained_bytes_per_ms, 1)));
	/*
	 * The probe and its buffer are freed once it is reaped, here and not
	 * by libusb: a probe that ends at once (on a stalled endpoint, say)
	 * would be gone before it is cancelled.
	 */
	libusb_fill_bulk_transfer(transfer, usb->devhdl, devc->model->ep,
		buf, size, probe_reaped, devc, 0);
	transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
	g_atomic_int_set(&devc->probe_pending, 1);
	if ((ret = libusb_submit_transfer(transfer)) == 0) {
		if ((ret = libusb_cancel_transfer(transfer)) < 0)
			sr_dbg("Failed to cancel transfer: %s!",
				libusb_error_name(ret));
		if (wait_probe_reaped(devc))
			libusb_free_transfer(transfer);
		return 1;
	}
	g_atomic_int_set(&devc->probe_pending, 0);
	sr_dbg("Failed to submit transfer: %s!", libusb_error_name(ret));
	g_free(buf);
	transfer->buffer = NULL;

	return ret;
}

/*
 * Finds how large a bulk transfer the USB stack takes, and how many of
 * them may be in flight at once. The answer holds for as long as the
 * bytes per ms and the usbfs limit stay the same, so it is found once
 * for them and reused: probing takes longer than a small capture.
 */
static int train_transfer_size(const struct sr_dev_inst *sdi,
	struct vexlo_plan *plan)
{
	struct dev_context *devc;
	struct libusb_transfer *transfer;
	uint64_t size, largest, limit, bytes_per_ms;
	int ret;

	devc = sdi->priv;
	bytes_per_ms = plan->bytes_per_ms;

	limit = usbfs_limit();
	if (devc->trained_size && devc->trained_bytes_per_ms == bytes_per_ms &&
			devc->trained_usbfs_limit == limit) {
		plan->transfer_size = devc->trained_size;
		plan->max_transfers = devc->trained_max_transfers;
		sr_dbg("Reuse: receive %u bytes per %ums.",
			(unsigned int)plan->transfer_size,
			(unsigned int)(plan->transfer_size / bytes_per_ms));
		return SR_OK;
	}

	if (!(transfer = libusb_alloc_transfer(0))) {
		sr_err("Failed to allocate libusb transfer!");
		return SR_ERR_MALLOC;
	}

	devc->trained_bytes_per_ms = bytes_per_ms;
	ret = 0;
	size = bytes_per_ms * TRAIN_SPAN_MS;
	/* A probe that the usbfs limit cannot hold would only be refused. */
	largest = vexlo_usbfs_largest_transfer();
	if (largest && size > largest)
		size = largest;
	do {
		size = (size + TRAIN_GRANULE - 1) / TRAIN_GRANULE * TRAIN_GRANULE;
		if ((ret = probe(sdi, transfer, size)) > 0) {
			size /= 4;
			break;
		}
		if (ret != LIBUSB_ERROR_NO_MEM) {
			libusb_free_transfer(transfer);
			sr_err("Failed to train bulk_in_transfer!`");
			return SR_ERR_IO;
		}
		size /= 2;
		sr_dbg("Half it and try again.");
	} while (size > TRAIN_GRANULE);

	/* Nothing was accepted: the probe is still ours to free. */
	if (ret <= 0)
		libusb_free_transfer(transfer);

	plan->transfer_size = size;
	fit_usbfs_limit(plan, limit);
	sr_dbg("Choose: receive %u bytes per %ums :)",
		(unsigned int)plan->transfer_size,
		(unsigned int)(plan->transfer_size / bytes_per_ms));

	/* Only a size that a probe showed to be taken is worth keeping. */
	devc->trained_size = ret > 0 ? plan->transfer_size : 0;
	devc->trained_usbfs_limit = limit;
	devc->trained_max_transfers = plan->max_transfers;

	return SR_OK;
}

static uint64_t whole_packets(const struct vexlo_plan *plan, uint64_t len)
{
	return (len + plan->packet_size - 1) / plan->packet_size *
		plan->packet_size;
}

/*
 * A capture smaller than the trained transfers gets transfers no larger
 * than it needs, rounded up to whole packets: a transfer completes only
 * when full, so a larger one would wait for data nobody asked for.
 *
 * A capture of several large transfers ends in a short one. Each
 * transfer's data is copied at its reap and again on its way to the front
 * end: the copies of the others overlap the stream, but those of the last
 * one come after its end and hold the capture's end back, by about a
 * millisecond for 4 MB.
 *
 * A triggered capture starts with transfers of its pre-trigger span and
 * its depth: an edge that comes at once then ends it after that much.
 */
static void fit_capture(struct vexlo_plan *plan)
{
	uint64_t total, n, size;

	plan->end_transfer_size = 0;
	plan->first_size = plan->transfer_size;
	if (plan->bytes_need == UINT64_MAX)
		return;
	if (plan->triggered) {
		total = VEXLO_STREAM_HEADER_LEN + ((plan->pre_trigger +
			plan->limit_samples) * plan->channels + 7) / 8;
		plan->first_size = MIN(plan->transfer_size,
			whole_packets(plan, total));
		return;
	}

	total = plan->bytes_need + VEXLO_STREAM_HEADER_LEN;
	n = (total + plan->transfer_size - 1) / plan->transfer_size;
	size = whole_packets(plan, (total + n - 1) / n);
	if (size < plan->transfer_size) {
		plan->transfer_size = size;
		sr_dbg("Fit: receive %u bytes per transfer.",
			(unsigned int)size);
	}
	plan->first_size = plan->transfer_size;
	if (n > 1 && plan->transfer_size >= END_SPLIT_MIN) {
		plan->end_transfer_size = whole_packets(plan,
			plan->transfer_size / END_TRANSFER_PART);
		sr_dbg("End: receive the last %u bytes in a transfer of their "
			"own.", (unsigned int)plan->end_transfer_size);
	}
}

/* The most channels that the model samples at rate. */
static int32_t max_channels_at(const struct vexlo_model *model, uint64_t rate)
{
	int i;

	for (i = model->num_samplechannels - 1; i > 0; i--) {
		if (model->limit_samplerates[i] >= rate)
			break;
	}

	return model->samplechannels[i];
}

static uint32_t vref_code(const struct dev_context *devc)
{
	double v;

	v = (devc->voltage_threshold[0] + devc->voltage_threshold[1]) * 0.5;

	return (uint32_t)((v / 3.33) * 0.5 * 1024);
}

/*
 * The samples kept before the trigger: the front end's offer, or the
 * capture ratio's share of the limit (without overflow); never more than
 * the limit, nor than libsigrok's count of them holds.
 */
static uint64_t pre_trigger_samples(const struct dev_context *devc,
	uint64_t offered, unsigned int unitsize)
{
	uint64_t limit, pre, most;

	limit = devc->limit_samples;
	pre = limit / 100 * devc->capture_ratio +
		limit % 100 * devc->capture_ratio / 100;
	if (offered != UINT64_MAX)
		pre = limit ? MIN(offered, limit) : offered;
	most = MAX_PRE_TRIGGER_BYTES / unitsize;
	if (pre > most) {
		sr_warn("Keeping %" PRIu64 " samples before the trigger, not "
			"%" PRIu64 ": no more fit the trigger's span.", most,
			pre);
		pre = most;
	}

	return pre;
}

/*
 * The start's: the next capture's plan, from the settings as they are
 * now and the front end's offers, which it takes up whatever comes of it.
 */
SR_PRIV int vexlo_make_plan(const struct sr_dev_inst *sdi,
	struct vexlo_plan *plan, gboolean triggered)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	uint8_t *land;
	uint64_t land_len, offered;
	unsigned int c;
	int32_t fit;
	int packet, ret;

	devc = sdi->priv;
	usb = sdi->conn;
	c = devc->cur_samplechannel;

	land = devc->land_next;
	land_len = devc->land_next_len;
	offered = devc->pre_trigger_next;
	devc->land_next = NULL;
	devc->land_next_len = 0;
	devc->pre_trigger_next = UINT64_MAX;

	if (devc->cur_samplerate > devc->cur_limit_samplerate) {
		fit = max_channels_at(devc->model, devc->cur_samplerate);
		sr_err("Sampling at %u MHz takes at most %d channels, not %u: "
			"disable D%d and above.",
			(unsigned int)(devc->cur_samplerate / SR_MHZ(1)), fit, c,
			fit);
		return SR_ERR_ARG;
	}

	memset(plan, 0, sizeof(*plan));
	plan->samplerate = devc->cur_samplerate;
	plan->channels = c;
	plan->unitsize = (c + 7) / 8;
	plan->limit_samples = devc->limit_samples;
	plan->pattern = devc->pattern;
	plan->vref = vref_code(devc);
	/* Without a sample limit the capture streams until it is stopped. */
	plan->bytes_need = plan->limit_samples ?
		(plan->limit_samples * c + 7) / 8 : UINT64_MAX;
	plan->bytes_per_ms = c * plan->samplerate / 8000;
	plan->triggered = triggered;
	if (triggered)
		plan->pre_trigger = pre_trigger_samples(devc, offered,
			plan->unitsize);
	sr_info("Need %" PRIu64 "x %uch@%uMHz in %" PRIu64 "ms.",
		plan->limit_samples, c,
		(unsigned int)(plan->samplerate / SR_MHZ(1)),
		plan->limit_samples / (plan->samplerate / 1000));

	if ((ret = train_transfer_size(sdi, plan)) != SR_OK)
		return ret;
	if (!devc->packet_size) {
		packet = libusb_get_max_packet_size(libusb_get_device(usb->devhdl),
			devc->model->ep);
		devc->packet_size = packet > 0 ? (uint64_t)packet : 512;
	}
	plan->packet_size = devc->packet_size;
	fit_capture(plan);

	/* The stream lands only where its bytes are the samples themselves. */
	if (land && c % 8 == 0 && plan->bytes_need != UINT64_MAX) {
		plan->landing = land;
		plan->landing_len = land_len;
	}

	return SR_OK;
}

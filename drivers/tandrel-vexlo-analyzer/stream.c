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
 * The event thread's half of a capture. From the start's first submission
 * on, only the libusb event thread touches it: the transfers' completions,
 * the requests' (its run, the Pro's end) and vexlo_stream_service, which
 * the event thread calls whenever libusb's event handling returns. Its
 * inputs are the plan, fixed at the start, and the words of devc->ctl.
 */
struct vexlo_stream {
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;
	struct vexlo_plan plan;
	/* The feed's; nothing goes in after the end. */
	GAsyncQueue *queue;

	struct libusb_transfer *transfers[NUM_TRANSFERS];
	unsigned int in_flight;
	/*
	 * Stream bytes, header included: asked for by the transfers in
	 * flight, and arrived in order (what is cut at the end not counted).
	 */
	uint64_t in_flight_bytes;
	uint64_t arrived;
	/* Every byte that completions brought, cut or not. */
	uint64_t received_all;
	uint64_t completed;
	/* The next transfer's size while a trigger is pending. */
	uint64_t next_size;
	/*
	 * The trigger's outcome, once seen: the sample bytes the capture
	 * needs; those from land_from on land at their offset plus land_shift.
	 */
	gboolean trigger_seen;
	uint64_t wanted;
	uint64_t land_from;
	int64_t land_shift;
	/* Bytes of an earlier run that came ahead of the header. */
	uint64_t skipped;

	/* The run went out; requests (run, end) not back yet. */
	gboolean begun;
	unsigned int requests;
	int64_t run_sent_at;
	int64_t stop_done_at;
	gboolean stop_failed;
	/* No more submissions; the end went to the feed; the device's end. */
	gboolean winding;
	gboolean posted;
	gboolean failed;
	/* The device is in doubt; what its end read left it holding. */
	gboolean fault;
	gboolean drained;
	int64_t reads_ended;
};

SR_PRIV struct vexlo_stream *vexlo_stream_new(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan, GAsyncQueue *queue)
{
	struct vexlo_stream *stream;

	stream = g_malloc0(sizeof(*stream));
	stream->sdi = sdi;
	stream->devc = sdi->priv;
	stream->plan = *plan;
	stream->queue = g_async_queue_ref(queue);
	stream->next_size = plan->first_size;
	/* Untriggered, the stream's sample bytes are the capture's. */
	stream->land_from = plan->triggered ? UINT64_MAX : 0;
	stream->reads_ended = g_get_monotonic_time();

	return stream;
}

SR_PRIV const struct sr_dev_inst *vexlo_stream_sdi(
	const struct vexlo_stream *stream)
{
	return stream->sdi;
}

SR_PRIV const struct vexlo_plan *vexlo_stream_plan(
	const struct vexlo_stream *stream)
{
	return &stream->plan;
}

SR_PRIV uint64_t vexlo_stream_received(const struct vexlo_stream *stream)
{
	return stream->received_all;
}

SR_PRIV int64_t vexlo_stream_stop_done_at(const struct vexlo_stream *stream)
{
	return stream->stop_done_at;
}

/* The end's stop came back: the device acted on it, unless it failed. */
SR_PRIV void vexlo_stream_stop_done(struct vexlo_stream *stream, gboolean ok)
{
	if (ok)
		stream->stop_done_at = g_get_monotonic_time();
	else
		stream->stop_failed = TRUE;
}

SR_PRIV gboolean vexlo_stream_stop_failed(const struct vexlo_stream *stream)
{
	return stream->stop_failed;
}

/* The run's request is about to go out: the device samples from now on. */
SR_PRIV void vexlo_stream_run_sent(struct vexlo_stream *stream)
{
	stream->run_sent_at = g_get_monotonic_time();
}

/* The most stream bytes the device can have sampled since its run, by at. */
SR_PRIV double vexlo_stream_sampled_until(const struct vexlo_stream *stream,
	int64_t at)
{
	return VEXLO_STREAM_HEADER_LEN + stream->plan.bytes_per_ms *
		(at - stream->run_sent_at) / 1000.0;
}

/* What is still missing of need, never wrapping below zero. */
static uint64_t shortfall(uint64_t need, uint64_t have)
{
	return have < need ? need - have : 0;
}

static uint64_t capture_bytes(const struct vexlo_stream *stream);

static void post(struct vexlo_stream *stream, struct vexlo_chunk *chunk)
{
	g_async_queue_push(stream->queue, chunk);
	vexlo_wake_feed(stream->devc);
}

/* The one end of the capture; what arrives after it is dropped. */
static void post_end(struct vexlo_stream *stream,
	enum vexlo_end_reason reason)
{
	struct vexlo_chunk *chunk;

	if (stream->posted)
		return;
	stream->posted = TRUE;
	chunk = g_malloc0(sizeof(*chunk));
	chunk->end = TRUE;
	chunk->reason = reason;
	chunk->len = capture_bytes(stream);
	chunk->transfers = stream->completed;
	post(stream, chunk);
}

static void cancel_transfers(struct vexlo_stream *stream)
{
	int i;

	for (i = 0; i < NUM_TRANSFERS; i++) {
		if (stream->transfers[i])
			libusb_cancel_transfer(stream->transfers[i]);
	}
}

/*
 * A request held by the stream (the run, the Pro's end) or its last
 * transfer came back: once none is out, the stream retires. The device's
 * findings go to whoever waits for the next start, and the stream is
 * freed; devc->stream no longer names it.
 */
static void retire_if_done(struct vexlo_stream *stream)
{
	struct dev_context *devc;

	if (stream->in_flight || stream->requests || !stream->winding)
		return;
	post_end(stream, stream->failed ? END_FAILED : END_STOPPED);
	devc = stream->devc;
	g_atomic_pointer_set(&devc->stream, NULL);

	g_mutex_lock(&devc->end_lock);
	devc->end_fault = devc->end_fault || stream->fault;
	devc->end_drained = stream->drained;
	devc->reads_ended = stream->reads_ended;
	devc->run_bytes_per_ms = stream->plan.bytes_per_ms;
	devc->streams_live--;
	g_cond_broadcast(&devc->end_cond);
	g_mutex_unlock(&devc->end_lock);

	g_async_queue_unref(stream->queue);
	g_free(stream);
}

SR_PRIV void vexlo_stream_hold(struct vexlo_stream *stream)
{
	stream->requests++;
}

/* A request came back: fault, when it failed; drained, what the end read found. */
SR_PRIV void vexlo_stream_release(struct vexlo_stream *stream,
	gboolean fault, gboolean drained)
{
	stream->requests--;
	stream->fault = stream->fault || fault;
	stream->drained = stream->drained || drained;
	retire_if_done(stream);
}

/*
 * No more is fetched: the stream winds down. The Pro is stopped at once,
 * even after a failure (a device that is gone fails that too), before the
 * end goes to the feed: each microsecond it runs on is data to drain
 * before the next run. What is in flight is cancelled.
 */
static void wind_down(struct vexlo_stream *stream)
{
	const struct vexlo_ops *ops;

	if (!stream->winding) {
		stream->winding = TRUE;
		ops = stream->devc->model->ops;
		if (stream->begun && ops->end) {
			if (ops->end(stream->sdi, stream) < 0)
				stream->fault = TRUE;
		}
	}
	cancel_transfers(stream);
}

/*
 * The capture ended without its data: the device is in doubt. It ends
 * once the stream has retired, the device's end included.
 */
static void fail(struct vexlo_stream *stream)
{
	stream->fault = TRUE;
	stream->failed = TRUE;
	wind_down(stream);
}

/* The run's completion: a run that failed ends the capture with nothing. */
SR_PRIV void vexlo_stream_run_done(struct vexlo_stream *stream, gboolean ok)
{
	if (!ok) {
		sr_err("Unhandled `CMD_RUN`");
		fail(stream);
	}
	vexlo_stream_release(stream, !ok, FALSE);
}

/* Sample bytes the capture needs: the limit's, or from the trigger on. */
static uint64_t bytes_wanted(const struct vexlo_stream *stream)
{
	if (!stream->plan.triggered)
		return stream->plan.bytes_need;
	if (!stream->trigger_seen)
		return UINT64_MAX;

	return stream->wanted;
}

/* Takes in the trigger's outcome once the feed has published it. */
static void look_at_trigger(struct vexlo_stream *stream)
{
	struct vexlo_ctl *ctl;

	ctl = &stream->devc->ctl;
	if (!stream->plan.triggered || stream->trigger_seen ||
			!__atomic_load_n(&ctl->fired, __ATOMIC_ACQUIRE))
		return;
	stream->trigger_seen = TRUE;
	stream->wanted = ctl->wanted_until;
	stream->land_from = ctl->land_from;
	stream->land_shift = ctl->land_shift;
}

/*
 * Where in the stream the next transfer's bytes start, as far as is known:
 * after what came and what the transfers in flight ask for. A transfer
 * that a time-out or a cancel ended short leaves the rest to the next.
 */
static uint64_t next_position(const struct vexlo_stream *stream)
{
	return stream->received_all + stream->in_flight_bytes;
}

static uint64_t whole_packets(const struct vexlo_stream *stream, uint64_t len)
{
	uint64_t packet;

	packet = stream->plan.packet_size;

	return (len + packet - 1) / packet * packet;
}

/*
 * Length of the next transfer, 0 for none. Up to the end the device
 * streams on until it is stopped, so a transfer is always filled; the
 * surplus of the last is cut at its completion. A capture split by the
 * plan ends in a transfer of end_transfer_size, which the one before it
 * leaves room for. While a trigger is pending the transfers grow from the
 * first's size: an edge that comes at once is found after little data, a
 * rare one at a cost per byte that large transfers keep low.
 */
static uint64_t next_transfer_len(struct vexlo_stream *stream)
{
	const struct vexlo_plan *plan;
	uint64_t wanted, left;

	plan = &stream->plan;
	wanted = bytes_wanted(stream);
	if (wanted == UINT64_MAX)
		return plan->triggered ? stream->next_size : plan->transfer_size;
	left = wanted + VEXLO_STREAM_HEADER_LEN + stream->skipped;
	if (left <= next_position(stream))
		return 0;
	left -= next_position(stream);
	if (!plan->end_transfer_size || left <= plan->end_transfer_size)
		return whole_packets(stream, MIN(left, plan->transfer_size));

	return MIN(plan->transfer_size,
		whole_packets(stream, left - plan->end_transfer_size));
}

/*
 * Where a transfer of len bytes reads to: the place of its bytes in the
 * landing when they fit there (the stream header has none), else a buffer
 * of its own.
 */
static uint8_t *transfer_target(struct vexlo_stream *stream, uint64_t len,
	gboolean *own)
{
	const struct vexlo_plan *plan;
	uint64_t at;
	int64_t place;

	plan = &stream->plan;
	*own = FALSE;
	if (plan->landing && next_position(stream) >=
			VEXLO_STREAM_HEADER_LEN + stream->skipped) {
		at = next_position(stream) - VEXLO_STREAM_HEADER_LEN -
			stream->skipped;
		place = (int64_t)at + stream->land_shift;
		if (at >= stream->land_from && place >= 0 &&
				(uint64_t)place <= plan->landing_len &&
				len <= plan->landing_len - place)
			return plan->landing + place;
	}
	*own = TRUE;

	return vexlo_take_buffer(stream->devc);
}

/*
 * A transfer's time-out, in ms: its bytes' time at the sample rate, once
 * for each of the position transfers ahead of it and twice more.
 */
static unsigned int transfer_timeout(const struct vexlo_stream *stream,
	uint64_t len, unsigned int position)
{
	uint64_t us;

	us = (uint64_t)((position + 2) * TRANSFER_TIMEOUT_FACTOR * len *
		1000 / MAX(stream->plan.bytes_per_ms, 1));
	us = MAX(us, TRANSFER_TIMEOUT_MIN_US);

	return (us + 999) / 1000;
}

static void LIBUSB_CALL receive_transfer(struct libusb_transfer *transfer);

static int transfer_slot(const struct vexlo_stream *stream,
	const struct libusb_transfer *transfer)
{
	int i;

	for (i = 0; i < NUM_TRANSFERS; i++) {
		if (stream->transfers[i] == transfer)
			return i;
	}

	return -1;
}

/*
 * Submits the transfer of a slot for the next bytes; a slot without one
 * gets it. Returns 0 when none is needed any more, 1 once submitted, or a
 * negative libusb error, the slot then empty.
 */
static int submit_slot(struct vexlo_stream *stream, int slot)
{
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	uint64_t len;
	uint8_t *buf;
	gboolean own;
	int ret;

	usb = stream->sdi->conn;

	if (!(len = next_transfer_len(stream)))
		return 0;
	if (!(transfer = stream->transfers[slot]) &&
			!(transfer = libusb_alloc_transfer(0)))
		return LIBUSB_ERROR_NO_MEM;
	stream->transfers[slot] = NULL;
	if (!(buf = transfer_target(stream, len, &own))) {
		sr_err("Failed to allocate memory: %u bytes!",
			(unsigned int)stream->devc->buffer_size);
		libusb_free_transfer(transfer);
		return LIBUSB_ERROR_NO_MEM;
	}
	libusb_fill_bulk_transfer(transfer, usb->devhdl,
		stream->devc->model->ep, buf, len, receive_transfer, stream,
		transfer_timeout(stream, len, stream->in_flight));
	if ((ret = libusb_submit_transfer(transfer)) < 0) {
		if (own)
			vexlo_give_buffer(stream->devc, buf);
		libusb_free_transfer(transfer);
		return ret;
	}
	stream->transfers[slot] = transfer;
	stream->in_flight++;
	stream->in_flight_bytes += len;

	return 1;
}

/*
 * Fills the free slots, up to the plan's count, with what is needed.
 * Others hold usbfs memory too: when it is short the capture goes on with
 * fewer transfers, or with smaller ones if none fits. Returns the
 * transfers submitted, or a negative libusb error when none could be.
 */
static int fill_slots(struct vexlo_stream *stream)
{
	struct vexlo_plan *plan;
	int slot, ret, n;

	plan = &stream->plan;
	n = 0;
	for (slot = 0; slot < (int)plan->max_transfers; slot++) {
		if (stream->transfers[slot])
			continue;
		if ((ret = submit_slot(stream, slot)) > 0) {
			n++;
			continue;
		}
		if (ret == 0)
			break;
		sr_dbg("Failed to submit transfer[%d]: %s.", slot,
			libusb_error_name(ret));
		if (ret != LIBUSB_ERROR_NO_MEM || stream->in_flight)
			return stream->in_flight ? n : ret;
		if (plan->transfer_size < 2 * TRAIN_GRANULE)
			return ret;
		plan->transfer_size /= 2;
		plan->first_size = MIN(plan->first_size, plan->transfer_size);
		stream->next_size = MIN(stream->next_size, plan->transfer_size);
		sr_dbg("Half it and try again.");
		slot--;
	}

	return n;
}

/*
 * The start's: from here on the stream is the event thread's, which it
 * wakes to submit the transfers and send the run.
 */
SR_PRIV void vexlo_stream_begin(struct vexlo_stream *stream)
{
	struct dev_context *devc;
	struct drv_context *drvc;

	devc = stream->devc;
	drvc = stream->sdi->driver->context;

	g_mutex_lock(&devc->end_lock);
	devc->streams_live++;
	g_mutex_unlock(&devc->end_lock);
	g_atomic_pointer_set(&devc->stream, stream);
	libusb_interrupt_event_handler(drvc->sr_ctx->libusb_ctx);
}

/*
 * Whether the device may have lost samples to a full FIFO by the time a
 * completion came back. Since its run went out it has sampled at most its
 * rate's worth; what no completion brought yet is in transfers still in
 * flight, in its FIFO, or lost. A FIFO overflows only while the link is
 * slower than the samples or while no read waits: in the first case what
 * it holds reaches this bound well before the gap reaches a read; in the
 * second the bound holds it as full at the completion that ends the wait,
 * before a read goes out again. So a capture is refused before a gap can
 * reach the data handed on; a host that comes to its completions late may
 * have one refused that was whole.
 */
static gboolean fifo_may_have_overflowed(const struct vexlo_stream *stream,
	int64_t now)
{
	return vexlo_stream_sampled_until(stream, now) >
		(double)(stream->received_all + stream->devc->model->fifo_size);
}

/*
 * The stream header names the model, the channels this run samples and
 * its test mode.
 */
static gboolean is_this_runs_header(const struct vexlo_stream *stream,
	const uint8_t *h)
{
	return h[0] == 'V' && h[1] == stream->devc->model->header_tag &&
		h[2] == stream->plan.channels &&
		h[3] == vexlo_pattern_test_modes[stream->plan.pattern];
}

/*
 * Takes the header off the front of the stream; returns the bytes of the
 * completion's data that are samples, or -1 when the stream is not this
 * run's. A device's FIFO sends whole packets only, and may keep less than
 * a packet of an earlier run until this run's data follow it: the header
 * is looked for within the first packet. Anything else that comes first
 * is an earlier run's data that the device still held.
 */
static int64_t strip_header(struct vexlo_stream *stream, uint8_t **data,
	uint64_t len)
{
	const uint8_t *d;
	uint64_t at, last;

	if (stream->arrived >= VEXLO_STREAM_HEADER_LEN || !len)
		return len;
	d = *data;
	last = MIN(len, stream->plan.packet_size - 1 + VEXLO_STREAM_HEADER_LEN);
	for (at = 0; at + VEXLO_STREAM_HEADER_LEN <= last; at++) {
		if (is_this_runs_header(stream, d + at))
			break;
	}
	if (at + VEXLO_STREAM_HEADER_LEN > last) {
		sr_err("Capture refused: the stream began with %02x %02x %02x "
			"%02x, not this run's header: the analyzer still sent "
			"an earlier run's data.", d[0], len > 1 ? d[1] : 0,
			len > 2 ? d[2] : 0, len > 3 ? d[3] : 0);
		return -1;
	}
	if (at)
		sr_dbg("Skipped %" PRIu64 " bytes of an earlier run ahead of "
			"this run's header.", at);
	stream->skipped = at;
	stream->arrived = VEXLO_STREAM_HEADER_LEN;
	*data += at + VEXLO_STREAM_HEADER_LEN;

	return len - at - VEXLO_STREAM_HEADER_LEN;
}

/* Sample bytes arrived so far. */
static uint64_t samples_arrived(const struct vexlo_stream *stream)
{
	return stream->arrived - MIN(stream->arrived, VEXLO_STREAM_HEADER_LEN);
}

/*
 * How far the capture is: its bytes so far of those it needs. A
 * triggered one counts from its trigger on, once the feed found it.
 */
static uint64_t capture_bytes(const struct vexlo_stream *stream)
{
	uint64_t need, have, wanted;

	need = stream->plan.bytes_need;
	wanted = bytes_wanted(stream);
	have = stream->arrived - MIN(stream->arrived, VEXLO_STREAM_HEADER_LEN);
	if (stream->plan.triggered)
		have = wanted == UINT64_MAX ? 0 :
			need - MIN(shortfall(wanted, have), need);

	return MIN(have, need);
}

static void log_progress(const struct vexlo_stream *stream)
{
	uint64_t have, need;

	have = capture_bytes(stream);
	need = stream->plan.bytes_need;
	sr_dbg("[%u] Got %" PRIu64 "/%" PRIu64 "(%.2f%%).",
		(unsigned int)stream->completed, have, need,
		have * 100.0 / need);
}

/*
 * Hands a completion's samples to the feed, no more than the capture
 * needs; returns FALSE when they are not this run's. *own: the buffer is
 * the stream's, until it goes to the feed.
 */
static gboolean take_data(struct vexlo_stream *stream,
	struct libusb_transfer *transfer, gboolean *own)
{
	struct vexlo_chunk *chunk;
	uint8_t *data;
	uint64_t wanted;
	int64_t len;

	data = transfer->buffer;
	if ((len = strip_header(stream, &data, transfer->actual_length)) < 0)
		return FALSE;
	wanted = bytes_wanted(stream);
	if (wanted != UINT64_MAX)
		len = MIN((uint64_t)len, shortfall(wanted,
			samples_arrived(stream)));
	stream->arrived += len;
	log_progress(stream);
	if (!len)
		return TRUE;

	chunk = g_malloc0(sizeof(*chunk));
	chunk->data = data;
	chunk->len = len;
	chunk->own = *own ? transfer->buffer : NULL;
	*own = FALSE;
	post(stream, chunk);

	return TRUE;
}

/* Whether the capture holds all it needs. */
static gboolean whole(const struct vexlo_stream *stream)
{
	uint64_t wanted;

	wanted = bytes_wanted(stream);

	return wanted != UINT64_MAX && samples_arrived(stream) >= wanted &&
		stream->arrived >= VEXLO_STREAM_HEADER_LEN;
}

static gboolean landed(const struct vexlo_stream *stream, const uint8_t *buf)
{
	const struct vexlo_plan *plan;

	plan = &stream->plan;

	return plan->landing && buf >= plan->landing &&
		buf < plan->landing + plan->landing_len;
}

/*
 * What a completion brought: its data goes on, or, with the reason
 * logged, the capture has failed (FALSE).
 */
static gboolean judge_completion(struct vexlo_stream *stream,
	struct libusb_transfer *transfer, int64_t now, gboolean *own)
{
	if (transfer->status != LIBUSB_TRANSFER_COMPLETED &&
			transfer->status != LIBUSB_TRANSFER_TIMED_OUT) {
		/* Transfers cancelled by a stop are no failure. */
		if (transfer->status == LIBUSB_TRANSFER_CANCELLED &&
				g_atomic_int_get(&stream->devc->ctl.stop_asked))
			return take_data(stream, transfer, own);
		sr_err("Bulk transfer failed: %s.",
			libusb_error_name(transfer->status));
		/* A halted endpoint would stall the next capture at once. */
		if (transfer->status == LIBUSB_TRANSFER_STALL &&
				libusb_clear_halt(transfer->dev_handle,
				transfer->endpoint) == 0)
			sr_dbg("Cleared halt on EP 0x%02x.", transfer->endpoint);
		return FALSE;
	}
	if (transfer->status == LIBUSB_TRANSFER_TIMED_OUT &&
			!transfer->actual_length) {
		sr_err("The analyzer sent nothing for %ums.",
			transfer->timeout);
		return FALSE;
	}
	if (transfer->actual_length && fifo_may_have_overflowed(stream, now)) {
		sr_err("Capture refused: the link moved %.1f MB/s, less than "
			"the %.1f MB/s sampled, and the device's FIFO may have "
			"overflowed.", (double)stream->received_all /
			MAX(now - stream->run_sent_at, 1),
			stream->plan.bytes_per_ms / 1000.0);
		return FALSE;
	}

	return take_data(stream, transfer, own);
}

/*
 * Each completion either goes out again for the next bytes, or, once the
 * capture is whole, stopped or failed, is freed. The end goes to the feed
 * as soon as the capture is whole or failed; a stopped one ends once its
 * last transfer has brought what it had.
 */
static void LIBUSB_CALL receive_transfer(struct libusb_transfer *transfer)
{
	struct vexlo_stream *stream;
	int64_t now;
	gboolean own;
	int slot, ret;

	stream = transfer->user_data;
	now = g_get_monotonic_time();
	slot = transfer_slot(stream, transfer);
	stream->in_flight--;
	stream->in_flight_bytes -= transfer->length;
	stream->received_all += transfer->actual_length;
	stream->completed++;
	stream->reads_ended = now;
	own = !landed(stream, transfer->buffer);
	look_at_trigger(stream);
	sr_spew("[%u] Transfer #%d status: %d(%s).",
		(unsigned int)stream->completed, slot, transfer->status,
		libusb_error_name(transfer->status));

	ret = 0;
	if (stream->posted || stream->failed) {
		/* What comes after the end, or a failure, is dropped. */
	} else if (!judge_completion(stream, transfer, now, &own)) {
		fail(stream);
	} else if (whole(stream)) {
		wind_down(stream);
		post_end(stream, END_WHOLE);
	} else if (!stream->winding) {
		/* Each completion without the trigger makes the next larger. */
		if (stream->plan.triggered && !stream->trigger_seen)
			stream->next_size = MIN(stream->next_size * 2,
				stream->plan.transfer_size);
		if (own)
			vexlo_give_buffer(stream->devc, transfer->buffer);
		own = FALSE;
		transfer->buffer = NULL;
		if ((ret = submit_slot(stream, slot)) < 0) {
			sr_err("Failed to submit transfer: %s.",
				libusb_error_name(ret));
			fail(stream);
		}
	}
	if (ret <= 0 && stream->transfers[slot] == transfer) {
		if (own)
			vexlo_give_buffer(stream->devc, transfer->buffer);
		stream->transfers[slot] = NULL;
		libusb_free_transfer(transfer);
	}
	retire_if_done(stream);
}

/*
 * Event thread, whenever libusb's event handling returns: the transfers
 * wait for the data before the run goes out, and a stop or the trigger's
 * outcome is acted on at once.
 */
SR_PRIV void vexlo_stream_service(struct dev_context *devc)
{
	struct vexlo_stream *stream;
	int n;

	if (!(stream = g_atomic_pointer_get(&devc->stream)))
		return;
	look_at_trigger(stream);
	if (g_atomic_int_get(&devc->ctl.stop_asked) && !stream->winding) {
		wind_down(stream);
	} else if (stream->begun && !stream->posted && whole(stream)) {
		/* The trigger's outcome made what arrived already whole. */
		log_progress(stream);
		wind_down(stream);
		post_end(stream, END_WHOLE);
	} else if (!stream->begun && !stream->winding) {
		if ((n = fill_slots(stream)) <= 0) {
			fail(stream);
		} else {
			sr_dbg("Submited %d transfers", n);
			stream->begun = TRUE;
			if (devc->model->ops->run(stream->sdi, stream) < 0) {
				sr_err("Unhandled `CMD_RUN`");
				fail(stream);
			}
		}
	}
	retire_if_done(stream);
}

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

#define _GNU_SOURCE

#include <config.h>
#include <inttypes.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include "protocol.h"

/*
 * Each data buffer is mapped for itself alone, so that releasing one gives
 * its memory back at once: a heap keeps what is freed. Large ones are
 * aligned to and backed by huge pages where the kernel allows, which takes
 * one page fault per 2 MiB instead of one per 4 KiB, both here and where the
 * data is read next.
 */
static uint64_t data_buffer_span(uint64_t size)
{
	uint64_t unit;

	unit = size < HUGE_PAGE_SIZE ? (uint64_t)sysconf(_SC_PAGESIZE) :
		HUGE_PAGE_SIZE;

	return (size + unit - 1) / unit * unit;
}

static uint8_t *alloc_data_buffer(uint64_t size)
{
	uint8_t *map, *buf;
	uint64_t span, extra, head;

	span = data_buffer_span(size);
	extra = span < HUGE_PAGE_SIZE ? 0 : HUGE_PAGE_SIZE;
	map = mmap(NULL, span + extra, PROT_READ | PROT_WRITE,
		MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return NULL;
	if (!extra)
		return map;

	head = (HUGE_PAGE_SIZE - (uintptr_t)map % HUGE_PAGE_SIZE) %
		HUGE_PAGE_SIZE;
	buf = map + head;
	if (head)
		munmap(map, head);
	if (extra - head)
		munmap(buf + span, extra - head);
#ifdef MADV_HUGEPAGE
	madvise(buf, span, MADV_HUGEPAGE);
#endif

	return buf;
}

static void free_data_buffer(uint8_t *buf, uint64_t size)
{
	if (buf)
		munmap(buf, data_buffer_span(size));
}

/* Whether buf is a place in the front end's memory, not a buffer of ours. */
static gboolean landed(const struct dev_context *devc, const uint8_t *buf)
{
	return devc->landing && buf >= devc->landing &&
		buf < devc->landing + devc->landing_len;
}

/*
 * The buffer kept from an earlier transfer, or a new one. A buffer of
 * another size than the current one is never kept: the start drops it.
 */
static uint8_t *take_buffer(struct dev_context *devc)
{
	uint8_t *buf;

	if ((buf = g_async_queue_try_pop(devc->spare_buffers)))
		return buf;

	return alloc_data_buffer(devc->buffer_size);
}

/*
 * One buffer is kept for reuse, as many as a small capture needs. Large
 * buffers are mapped afresh (huge pages make that cheap) rather than
 * held, so that what a large capture cycles through never adds to what
 * the process holds at its peak.
 */
static void give_buffer(struct dev_context *devc, uint8_t *buf)
{
	if (!buf || landed(devc, buf))
		return;
	if (devc->buffer_size <= SPARE_BUFFER_MAX &&
			!g_async_queue_length(devc->spare_buffers))
		g_async_queue_push(devc->spare_buffers, buf);
	else
		free_data_buffer(buf, devc->buffer_size);
}

static void drop_spare_buffers(struct dev_context *devc)
{
	uint8_t *buf;

	while ((buf = g_async_queue_try_pop(devc->spare_buffers)))
		free_data_buffer(buf, devc->buffer_size);
}

/*
 * Main-loop thread, before any transfer: the buffers of this capture are
 * size bytes large, at least what its transfers ask for.
 */
static void use_buffer_size(struct dev_context *devc, uint64_t size)
{
	if (!devc->spare_buffers)
		devc->spare_buffers = g_async_queue_new();
	if (devc->buffer_size != size)
		drop_spare_buffers(devc);
	devc->buffer_size = size;
}

SR_PRIV uint8_t *vexlo_drain_buffer(struct dev_context *devc)
{
	if (!devc->drain_buffer)
		devc->drain_buffer = alloc_data_buffer(DRAIN_LEN);

	return devc->drain_buffer;
}

/* Once nothing is in flight any more: at close. */
SR_PRIV void vexlo_release_buffers(struct dev_context *devc)
{
	if (devc->spare_buffers) {
		drop_spare_buffers(devc);
		g_async_queue_unref(devc->spare_buffers);
		devc->spare_buffers = NULL;
	}
	free_data_buffer(devc->drain_buffer, DRAIN_LEN);
	devc->drain_buffer = NULL;
}

/* Releases a queue element and gives its buffer back. */
static void release_queued(struct dev_context *devc, GByteArray *arr)
{
	give_buffer(devc, g_byte_array_steal(arr, NULL));
	g_byte_array_unref(arr);
}

static unsigned int transfer_timeout(const struct dev_context *devc,
	uint64_t position)
{
	return (unsigned int)(devc->transfer_ms * TRANSFER_TIMEOUT_FACTOR *
		(position + 2));
}

static uint64_t whole_packets(const struct dev_context *devc, uint64_t len)
{
	return (len + devc->packet_size - 1) / devc->packet_size *
		devc->packet_size;
}

/*
 * Length of the next transfer: the transfer size, except that a capture
 * split by fit_capture ends in a transfer of end_transfer_size, which the
 * one before it leaves room for. The header's bytes are asked for on top:
 * the device streams on until it is stopped, so a transfer is always
 * filled, and the surplus is cut at its completion.
 */
static uint64_t next_transfer_len(const struct dev_context *devc)
{
	uint64_t left;

	if (!devc->end_transfer_size)
		return devc->transfer_size;
	left = vexlo_shortfall(devc->bytes_need + VEXLO_STREAM_HEADER_LEN,
		vexlo_get(&devc->bytes_received) +
		vexlo_get(&devc->bytes_in_flight));
	if (left <= devc->end_transfer_size)
		return whole_packets(devc, left);

	return MIN(devc->transfer_size,
		whole_packets(devc, left - devc->end_transfer_size));
}

/*
 * Where a data transfer of len bytes reads to: the place of its bytes in
 * the capture's landing when they fit there (the stream header that starts
 * the stream has none), else a buffer of our own.
 */
static uint8_t *transfer_target(struct dev_context *devc, uint64_t len)
{
	uint64_t at;

	if (devc->landing && devc->stream_asked >= VEXLO_STREAM_HEADER_LEN) {
		at = devc->stream_asked - VEXLO_STREAM_HEADER_LEN;
		if (at <= devc->landing_len && len <= devc->landing_len - at)
			return devc->landing + at;
	}

	return take_buffer(devc);
}

/*
 * Gives a data transfer that has none its buffer and submits it, with its
 * bytes counted in flight first, as it may complete before the submission
 * returns. Returns LIBUSB_ERROR_NO_MEM, the transfer still without a
 * buffer, when none could be had. A place that a refused transfer took
 * stays free: the next submission takes it.
 */
static int submit_counted(struct dev_context *devc,
	struct libusb_transfer *transfer)
{
	int ret;

	g_mutex_lock(&devc->submit_lock);
	/* A place taken before is no place for what comes next. */
	if (landed(devc, transfer->buffer))
		transfer->buffer = NULL;
	if (!transfer->buffer &&
			!(transfer->buffer = transfer_target(devc, transfer->length))) {
		g_mutex_unlock(&devc->submit_lock);
		return LIBUSB_ERROR_NO_MEM;
	}
	vexlo_add(&devc->bytes_in_flight, transfer->length);
	if ((ret = libusb_submit_transfer(transfer)) < 0) {
		vexlo_sub(&devc->bytes_in_flight, transfer->length);
	} else {
		devc->stream_asked += transfer->length;
		if (landed(devc, transfer->buffer))
			devc->transfers_landed++;
	}
	g_mutex_unlock(&devc->submit_lock);

	return ret;
}

static int transfer_slot(struct dev_context *devc,
	const struct libusb_transfer *transfer)
{
	int i;

	for (i = 0; i < NUM_TRANSFERS; i++) {
		if (g_atomic_pointer_get(&devc->transfers[i]) == transfer)
			return i;
	}

	return -1;
}

static void cancel_transfers(struct dev_context *devc)
{
	struct libusb_transfer *transfer;
	int i;

	for (i = 0; i < NUM_TRANSFERS; i++) {
		if ((transfer = g_atomic_pointer_get(&devc->transfers[i])))
			libusb_cancel_transfer(transfer);
	}
}

/*
 * A stalled endpoint stays halted until the host clears it; without this
 * the next acquisition would stall at once.
 */
static void clear_halt(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	int ret;

	devc = sdi->priv;
	usb = sdi->conn;

	if (!g_atomic_int_get(&devc->ep_halted))
		return;
	g_atomic_int_set(&devc->ep_halted, 0);
	if ((ret = libusb_clear_halt(usb->devhdl, devc->model->ep)) < 0)
		sr_dbg("Failed to clear halt on EP 0x%02x: %s.",
			devc->model->ep, libusb_error_name(ret));
	else
		sr_dbg("Cleared halt on EP 0x%02x.", devc->model->ep);
}

/* Only called once no transfer is in flight any more. */
static int free_transfers(struct dev_context *devc)
{
	struct libusb_transfer *transfer;
	int i, freed;

	freed = 0;
	for (i = 0; i < NUM_TRANSFERS; i++) {
		if (!(transfer = g_atomic_pointer_get(&devc->transfers[i])))
			continue;
		g_atomic_pointer_set(&devc->transfers[i], NULL);
		give_buffer(devc, transfer->buffer);
		libusb_free_transfer(transfer);
		freed++;
	}

	return freed;
}

static void release_queue(struct dev_context *devc)
{
	GByteArray *buf;

	while ((buf = g_async_queue_try_pop(devc->queue)))
		release_queued(devc, buf);
	g_async_queue_unref(devc->queue);
	devc->queue = NULL;
}

static void release_trigger(struct dev_context *devc)
{
	if (!devc->stl)
		return;
	soft_trigger_logic_free(devc->stl);
	devc->stl = NULL;
	g_atomic_int_set(&devc->trigger_fired, 0);
}

/* Any thread: the source looks at the queue at once. */
static void wake_source(struct dev_context *devc)
{
	g_mutex_lock(&devc->source_lock);
	if (devc->source)
		g_source_set_ready_time(devc->source, 0);
	g_mutex_unlock(&devc->source_lock);
}

static void release_source(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	GSource *source;

	devc = sdi->priv;
	g_mutex_lock(&devc->source_lock);
	source = devc->source;
	devc->source = NULL;
	g_mutex_unlock(&devc->source_lock);
	sr_session_source_remove(sdi->session, VEXLO_SOURCE_KEY);
	if (source)
		g_source_unref(source);
}

/* A run's request is about to go out: the device samples from now on. */
SR_PRIV void vexlo_run_going_out(struct dev_context *devc)
{
	devc->run_bytes_per_ms = devc->cur_samplechannel *
		devc->cur_samplerate / 8000;
	devc->run_sent_at = g_get_monotonic_time();
}

/* The most stream bytes the device can have sampled since its run, by at. */
SR_PRIV double vexlo_sampled_until(const struct dev_context *devc,
	int64_t at)
{
	return VEXLO_STREAM_HEADER_LEN +
		devc->run_bytes_per_ms * (at - devc->run_sent_at) / 1000.0;
}

/*
 * Whether the device may have lost samples to a full FIFO by the time a
 * completion came back, counted in bytes_received_all. Since its run went
 * out it has sampled at most its rate's worth; what no completion brought
 * yet is in transfers still in flight, in its FIFO, or lost. A FIFO
 * overflows only while the link is slower than the samples or while no
 * read waits: in the first case what it holds reaches this bound well
 * before the gap reaches a read; in the second the bound holds it as full
 * at the completion that ends the wait, before a read goes out again. So
 * a capture is refused before a gap can reach the data handed on; a host
 * that comes to its completions late may have one refused that was whole.
 */
static gboolean fifo_may_have_overflowed(const struct dev_context *devc,
	int64_t now)
{
	return vexlo_sampled_until(devc, now) >
		(double)(devc->bytes_received_all + devc->model->fifo_size);
}

static void LIBUSB_CALL receive_transfer(struct libusb_transfer *transfer)
{
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;
	GByteArray *arr;
	int64_t now, prev_last, since_last, since_start;
	uint64_t completed, in_flight, len, n, need_left, used;
	double since_last_ms, since_start_ms, speed, speed_avg;
	float limit_ms;
	gboolean trigger_fired, stopping, resubmitted, slow, judged, ending;
	int ret;

	if (!(sdi = transfer->user_data))
		return;
	devc = sdi->priv;

	now = g_get_monotonic_time();
	devc->reads_ended = now;
	completed = vexlo_add(&devc->num_transfers_completed, 1);
	/*
	 * This transfer stays counted in num_transfers_used until it is no
	 * longer used here, so that the main-loop thread never frees it
	 * before.
	 */
	in_flight = vexlo_get(&devc->num_transfers_used) - 1;
	/* Whatever it brought, no more is to come of it. */
	vexlo_sub(&devc->bytes_in_flight, transfer->length);
	since_last = now - devc->transfers_last_time;
	since_start = now - devc->transfers_start_time;
	trigger_fired = g_atomic_int_get(&devc->trigger_fired);
	stopping = FALSE;
	resubmitted = FALSE;
	/*
	 * The link's speed is judged from the first completion with data on:
	 * the transfers' time-outs run from before the run sequence, so one
	 * can end, empty or short, before the device has even started.
	 */
	judged = !devc->header_left;

	sr_spew("[%d] Transfer #%d status: %d(%s).", (int)completed,
		transfer_slot(devc, transfer), transfer->status,
		libusb_error_name(transfer->status));

	/*
	 * Once a completion lost its data, the data of later ones would
	 * follow a gap: the capture ends with what came before.
	 */
	if (devc->stream_broken)
		goto done;
	stopping = g_atomic_int_get(&devc->acq_stop);

	if (transfer->status != LIBUSB_TRANSFER_COMPLETED &&
			transfer->status != LIBUSB_TRANSFER_TIMED_OUT) {
		/* Transfers cancelled by a stop are no failure. */
		if (!stopping || transfer->status != LIBUSB_TRANSFER_CANCELLED) {
			sr_err("Bulk transfer failed: %s.",
				libusb_error_name(transfer->status));
			g_atomic_int_set(&devc->dev_fault, 1);
		}
		if (transfer->status == LIBUSB_TRANSFER_STALL)
			g_atomic_int_set(&devc->ep_halted, 1);
		devc->stream_broken = TRUE;
		g_atomic_int_set(&devc->acq_stop, 1);
		goto speed_check;
	}

	len = transfer->actual_length;
	devc->bytes_received_all += len;
	if (len && !stopping && fifo_may_have_overflowed(devc, now)) {
		sr_err("Capture refused: the link moved %.1f MB/s, less than "
			"the %.1f MB/s sampled, and the device's FIFO may have "
			"overflowed.", (double)devc->bytes_received_all /
			MAX(now - devc->run_sent_at, 1),
			devc->run_bytes_per_ms / 1000.0);
		g_atomic_int_set(&devc->dev_fault, 1);
		devc->stream_broken = TRUE;
		g_atomic_int_set(&devc->acq_stop, 1);
		goto speed_check;
	}
	devc->last_transfer_len = len;
	prev_last = devc->transfers_last_time;
	devc->transfers_last_time = now;
	if (devc->header_left) {
		n = MIN(len, devc->header_left);
		len -= n;
		memmove(transfer->buffer, transfer->buffer + n, len);
		transfer->actual_length = len;
		devc->header_left -= n;
		/* Until the header is whole, the next completion is the first. */
		if (devc->header_left)
			devc->transfers_last_time = prev_last;
	}

	if (trigger_fired) {
		need_left = vexlo_shortfall(devc->bytes_need,
			vexlo_get(&devc->bytes_received));
		if (len > need_left) {
			len = need_left;
			transfer->actual_length = len;
		}
	}

	vexlo_add(&devc->bytes_received, len);
	sr_dbg("[%u] Got %u/%u(%.2f%%) => speed: %.2fMBps, %.2fMBps(avg), "
		"%.0fMBps(exp) => +%.3f=%.3fms.", (unsigned int)completed,
		(unsigned int)vexlo_get(&devc->bytes_received),
		(unsigned int)devc->bytes_need,
		vexlo_get(&devc->bytes_received) * 100.0f / devc->bytes_need,
		(double)devc->last_transfer_len / since_last,
		(double)devc->bytes_received_all / since_start,
		(double)devc->speed_exp, since_last / 1000.0,
		since_start / 1000.0);

	if (devc->queue) {
		arr = g_byte_array_new_take(transfer->buffer, len);
		vexlo_add(&devc->queued_bytes, len);
		g_async_queue_push(devc->queue, arr);
		transfer->buffer = NULL;
	}

	/*
	 * Until the trigger fires nothing counts towards the capture. Taking
	 * back only this completion's own bytes keeps what the trigger path
	 * on the main-loop thread may have added meanwhile.
	 */
	if (!trigger_fired)
		vexlo_sub(&devc->bytes_received, len);

	/*
	 * A stopping acquisition fetches nothing more. Only a transfer that
	 * goes out again gets a buffer: the last ones leave the one buffer
	 * worth keeping, the one that was filled.
	 */
	if (!stopping && vexlo_get(&devc->bytes_received) +
			vexlo_get(&devc->bytes_in_flight) < devc->bytes_need) {
		transfer->actual_length = 0;
		transfer->length = next_transfer_len(devc);
		transfer->timeout = transfer_timeout(devc, in_flight);
		if ((ret = submit_counted(devc, transfer)) ==
				LIBUSB_ERROR_NO_MEM && !transfer->buffer) {
			sr_err("Failed to allocate memory: %u bytes!",
				(unsigned int)devc->buffer_size);
			g_atomic_int_set(&devc->dev_fault, 1);
			devc->stream_broken = TRUE;
			g_atomic_int_set(&devc->acq_stop, 1);
			goto speed_check;
		}
		if (ret < 0) {
			sr_dbg("Failed to submit transfer: %s",
				libusb_error_name(ret));
		} else {
			sr_spew("Resubmit transfer: %p", (void *)transfer);
			resubmitted = TRUE;
		}
	}

speed_check:
	/* An acquisition that is ending already has nothing left to stop. */
	if (stopping)
		goto done;
	used = in_flight + (resubmitted ? 1 : 0);
	/* Nothing is lost any more once the capture holds all it needs. */
	if (judged && vexlo_get(&devc->bytes_received) < devc->bytes_need) {
		since_last_ms = since_last / 1000.0;
		since_start_ms = since_start / 1000.0;
		limit_ms = devc->transfer_ms * TRANSFER_TIMEOUT_FACTOR;
		speed = (double)devc->last_transfer_len / since_last;
		speed_avg = (double)devc->bytes_received_all / since_start;
		slow = since_last_ms > limit_ms ||
			devc->speed_exp * SPEED_MARGIN_ONE > speed ||
			devc->speed_exp * SPEED_MARGIN_AVG > speed_avg;
		/*
		 * The usbfs limit can make transfers last a few ms only: a
		 * slow stream must also have stayed slow for a while, or the
		 * start of a capture and a moment's load would end it.
		 */
		if (slow) {
			if (!devc->timeout_count++)
				devc->slow_since = now;
			if (devc->timeout_count > used &&
					now - devc->slow_since >= SLOW_LIMIT_MS * 1000) {
				sr_err("Timeout %.3fms!!! Rate %.2fMBps(avg)"
					"<%.0fMBps(exp) or Reach duration limit: "
					"%.3f(%u+%.1f%%), %.3f > %.3f(%u+%.1f%%)"
					"(total) except first one.",
					since_last_ms, speed_avg,
					(double)devc->speed_exp, (double)limit_ms,
					(unsigned int)devc->transfer_ms, 30.0,
					since_start_ms,
					completed * devc->transfer_ms *
					(double)TRANSFER_TIMEOUT_FACTOR,
					(unsigned int)((completed + 1) *
					devc->transfer_ms), 30.0);
				g_atomic_int_set(&devc->dev_fault, 1);
				g_atomic_int_set(&devc->acq_stop, 1);
			}
		} else {
			devc->timeout_count = 0;
		}
	} else {
		devc->timeout_count = 0;
	}

done:
	/*
	 * The source is woken only once this completion is counted off: a
	 * source woken before would find the transfer still in use and wait
	 * out its period before it looked again.
	 */
	ending = FALSE;
	if (!resubmitted) {
		/* The last transfer has ended: so has the capture. */
		if (in_flight == 0) {
			if (devc->model == MODEL_PRO && !stopping &&
					!devc->stream_broken && trigger_fired &&
					vexlo_get(&devc->bytes_received) >=
					devc->bytes_need)
				ending = vexloPro_claim_end(sdi);
			g_atomic_int_set(&devc->acq_stop, 1);
		}
		vexlo_sub(&devc->num_transfers_used, 1);
	}
	wake_source(devc);
	/* The capture ends on the main-loop thread while its end goes out. */
	if (ending)
		vexloPro_send_claimed_end(sdi);
}

/*
 * A capture that ends before its limit without being asked to stop has
 * failed, whatever ended it; front ends only learn of it from the log.
 */
static void report_short_capture(const struct dev_context *devc)
{
	uint64_t unitsize;

	if (!devc->feed_left || g_atomic_int_get(&devc->stop_requested))
		return;

	unitsize = (devc->cur_samplechannel + 7) / 8;
	if (devc->limit_samples)
		sr_err("Capture failed: %" PRIu64 " of %" PRIu64 " samples "
			"arrived.", devc->limit_samples -
			devc->feed_left / unitsize, devc->limit_samples);
	else
		sr_err("Capture failed after %" PRIu64 " samples.",
			(UINT64_MAX - devc->feed_left) / unitsize);
}

/* Passes received bytes on, through the trigger while it is pending. */
static void feed(const struct sr_dev_inst *sdi, uint8_t *data, uint64_t len)
{
	struct dev_context *devc;

	devc = sdi->priv;

	if (!len)
		return;
	if (g_atomic_int_get(&devc->trigger_fired))
		devc->model->submit_raw_data(data, len, sdi);
	else if (devc->stl)
		vexlo_soft_trigger_raw_data(data, len, sdi);
}

/*
 * Received bytes go on in whole samples: a completion that a cancel or a
 * time-out ended may split a sample, whose start then waits here for the
 * rest. Bytes that are dropped (keep FALSE) are counted the same way, so
 * that the samples after them stay aligned too.
 */
static void hand_on(const struct sr_dev_inst *sdi, uint8_t *data,
	uint64_t len, gboolean keep)
{
	struct dev_context *devc;
	unsigned int unit;
	uint64_t n, tail;

	devc = sdi->priv;
	unit = (devc->cur_samplechannel + 7) / 8;

	if (devc->carry_len) {
		n = MIN(unit - devc->carry_len, len);
		memcpy(devc->carry + devc->carry_len, data, n);
		devc->carry_len += n;
		data += n;
		len -= n;
		if (devc->carry_len < unit)
			return;
		if (keep)
			feed(sdi, devc->carry, unit);
		devc->carry_len = 0;
	}

	tail = len % unit;
	if (keep)
		feed(sdi, data, len - tail);
	memcpy(devc->carry, data + len - tail, tail);
	devc->carry_len = tail;
}

/*
 * While the trigger is pending, a search slower than the stream would let
 * the queue grow without end. Only the newest data is kept, the pre-trigger
 * span and some slack; older buffers are dropped unsearched. Samples on
 * either side of the gap are no neighbours: the search starts afresh, once
 * the data after the gap has filled the pre-trigger span.
 */
static void drop_backlog(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct soft_trigger_logic *stl;
	GByteArray *buf;
	unsigned int c;
	uint64_t keep, dropped;

	devc = sdi->priv;
	stl = devc->stl;
	c = devc->cur_samplechannel;

	keep = (uint64_t)stl->pre_trigger_size * c / (8 * stl->unitsize) +
		BACKLOG_SLACK;
	dropped = 0;
	while (vexlo_get(&devc->queued_bytes) > keep &&
			(buf = g_async_queue_try_pop(devc->queue))) {
		vexlo_sub(&devc->queued_bytes, buf->len);
		dropped += buf->len;
		hand_on(sdi, buf->data, buf->len, FALSE);
		release_queued(devc, buf);
	}
	if (!dropped)
		return;

	stl->count = 0;
	stl->cur_stage = 0;
	stl->pre_trigger_fill = 0;
	stl->pre_trigger_head = stl->pre_trigger_buffer;
	devc->prime_left = stl->pre_trigger_size;
	sr_dbg("Trigger search behind the stream: dropped %" PRIu64
		" bytes.", dropped);
}

/*
 * The end of a run stops the device. The Lite stops by itself once no read
 * waits on it, and its stop is the drain that follows, which would hold
 * every capture back by the Lite's stop time: the next start drains it.
 * After a failure nothing is taken for granted of the device.
 */
static void stop_device(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;

	devc = sdi->priv;

	if (devc->model == MODEL_PRO && devc->model->remote_stop(sdi) < 0)
		sr_err("Unhandled `CMD_STOP`");
	if (g_atomic_int_get(&devc->dev_fault))
		vexlo_forget_device(devc);
}

static int handle_events(int fd, int revents, void *cb_data)
{
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;
	GByteArray *buf;
	gboolean ending;
	int freed, queued;

	(void)fd;
	(void)revents;

	sdi = cb_data;
	devc = sdi->priv;

	/* Due again only at the next completion or the next period. */
	if (devc->source)
		g_source_set_ready_time(devc->source, -1);

	/*
	 * Once the last transfer is back, the device is stopped and what was
	 * queued goes on in this same call, then the capture ends: waiting a
	 * period for each step would add their time to every capture.
	 */
	ending = FALSE;
	if (g_atomic_int_get(&devc->acq_stop) && devc->queue) {
		if (vexlo_get(&devc->num_transfers_used) > 0) {
			cancel_transfers(devc);
		} else {
			if ((freed = free_transfers(devc)) > 0) {
				sr_dbg("Freed %d transfers.", freed);
				clear_halt(sdi);
				stop_device(sdi);
			}
			ending = TRUE;
		}
	}

	/*
	 * Everything queued so far goes on at once, each buffer released as
	 * soon as libsigrok has it, so that received data never piles up
	 * here; what arrives meanwhile waits for the next call.
	 */
	queued = devc->queue ? g_async_queue_length(devc->queue) : 0;
	while (queued-- > 0) {
		/* The stream goes on while the search works through a buffer. */
		if (devc->stl && !g_atomic_int_get(&devc->trigger_fired))
			drop_backlog(sdi);
		if (!(buf = g_async_queue_try_pop(devc->queue)))
			break;
		vexlo_sub(&devc->queued_bytes, buf->len);
		hand_on(sdi, buf->data, buf->len, TRUE);
		release_queued(devc, buf);
	}

	if (ending && !g_async_queue_length(devc->queue)) {
		sr_dbg("Freed all transfers.");
		release_queue(devc);
		release_trigger(devc);
	}

	if (!devc->queue) {
		sr_info("Bulk in %" PRIu64 "/%" PRIu64 " bytes with %" PRIu64
			" transfers.", vexlo_get(&devc->bytes_received),
			devc->bytes_need,
			vexlo_get(&devc->num_transfers_completed));
		if (devc->landing)
			sr_dbg("Landed %" PRIu64 " transfers in the front "
				"end's memory.", devc->transfers_landed);
		report_short_capture(devc);
		std_session_send_df_end(sdi);
		release_source(sdi);
	}

	return TRUE;
}

/*
 * Puts samples into the pre-trigger span unsearched, as the search itself
 * keeps the samples it has passed; the last one is where edges start from.
 */
static void prime_pre_trigger(struct soft_trigger_logic *stl,
	const uint8_t *buf, uint64_t len)
{
	uint64_t size, n;

	if (!len)
		return;
	memcpy(stl->prev_sample, buf + len - stl->unitsize, stl->unitsize);
	stl->count = 1;

	size = stl->pre_trigger_size;
	stl->pre_trigger_fill = MIN(stl->pre_trigger_fill + len, size);
	while (len) {
		n = MIN((uint64_t)(stl->pre_trigger_buffer + size -
			stl->pre_trigger_head), len);
		memcpy(stl->pre_trigger_head, buf, n);
		stl->pre_trigger_head += n;
		if (stl->pre_trigger_head >= stl->pre_trigger_buffer + size)
			stl->pre_trigger_head = stl->pre_trigger_buffer;
		buf += n;
		len -= n;
	}
}

/*
 * Returns the wire bytes counted towards the capture. A hit also marks the
 * trigger as fired: below 8 channels a hit can count less than one byte.
 */
SR_PRIV uint64_t vexlo_soft_trigger_raw_data(void *data, size_t len,
	const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	uint8_t *exp;
	unsigned int c, unitsize;
	uint64_t avail, n, pre, counted, exp_len;
	int offset, pre_samples;

	devc = sdi->priv;
	c = devc->cur_samplechannel;
	unitsize = (c + 7) / 8;

	exp_len = len;
	exp = vexlo_expand(&data, &exp_len, c);

	if (devc->prime_left) {
		n = MIN(devc->prime_left, exp_len);
		prime_pre_trigger(devc->stl, data, n);
		devc->prime_left -= n;
		data = (uint8_t *)data + n;
		exp_len -= n;
	}

	pre_samples = 0;
	offset = soft_trigger_logic_check(devc->stl, data, exp_len,
		&pre_samples);
	if (offset < 0) {
		g_free(exp);
		return 0;
	}

	/*
	 * The capture holds exactly its sample limit: the pre-trigger
	 * samples libsigrok just sent, then what follows the hit.
	 */
	pre = MIN((uint64_t)pre_samples * unitsize, devc->feed_left);
	devc->feed_left -= pre;
	avail = exp_len - (uint64_t)offset * unitsize;
	n = MIN(avail, devc->feed_left);
	devc->feed_left -= n;
	vexlo_send_logic(sdi, (uint8_t *)data + offset * unitsize, n, unitsize);

	/* Counted in wire bytes, whatever the samples' width on the wire. */
	counted = (pre + n) * c / (8 * unitsize);
	vexlo_add(&devc->bytes_received, counted);
	g_atomic_int_set(&devc->trigger_fired, 1);

	g_free(exp);

	return counted;
}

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
static void fit_usbfs_limit(struct dev_context *devc, uint64_t limit)
{
	uint64_t n;

	devc->max_transfers = NUM_TRANSFERS;
	if (!limit)
		return;
	while (devc->transfer_size > TRAIN_GRANULE &&
			limit / urb_charge(devc->transfer_size) < MIN_TRANSFERS)
		devc->transfer_size -= TRAIN_GRANULE;
	n = limit / urb_charge(devc->transfer_size);
	devc->max_transfers = MAX(MIN(n, NUM_TRANSFERS), 1);
	sr_dbg("%u transfers fit in the usbfs limit of %u bytes.",
		(unsigned int)devc->max_transfers, (unsigned int)limit);
}

/*
 * Finds how large a bulk transfer the USB stack takes, and how many of
 * them may be in flight at once. The answer holds for as long as the
 * bytes per ms and the usbfs limit stay the same, so it is found once
 * for them and reused: probing takes longer than a small capture.
 */
static int train_transfer_size(const struct sr_dev_inst *sdi,
	uint64_t bytes_per_ms)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	uint8_t *buf;
	uint64_t size, largest, limit;
	gboolean accepted;
	int ret;

	devc = sdi->priv;
	usb = sdi->conn;

	limit = usbfs_limit();
	if (devc->trained_size && devc->trained_bytes_per_ms == bytes_per_ms &&
			devc->trained_usbfs_limit == limit) {
		devc->transfer_size = devc->trained_size;
		devc->max_transfers = devc->trained_max_transfers;
		devc->transfer_ms = devc->transfer_size / bytes_per_ms;
		sr_dbg("Reuse: receive %u bytes per %ums.",
			(unsigned int)devc->transfer_size,
			(unsigned int)devc->transfer_ms);
		return SR_OK;
	}

	if (!(transfer = libusb_alloc_transfer(0))) {
		sr_err("Failed to allocate libusb transfer!");
		sr_err("Failed to train bulk_in_transfer!`");
		return SR_ERR_IO;
	}

	accepted = FALSE;
	size = bytes_per_ms * TRAIN_SPAN_MS;
	/* A probe that the usbfs limit cannot hold would only be refused. */
	largest = vexlo_usbfs_largest_transfer();
	if (largest && size > largest)
		size = largest;
	do {
		size = (size + TRAIN_GRANULE - 1) / TRAIN_GRANULE * TRAIN_GRANULE;
		if (!(buf = g_try_malloc(size))) {
			sr_dbg("Failed to allocate memory: %u bytes! Half it.",
				(unsigned int)size);
			size /= 2;
			continue;
		}
		sr_dbg("Train: receive %u bytes per %ums...", (unsigned int)size,
			(unsigned int)(size / bytes_per_ms));
		/*
		 * The probe and its buffer are freed once it is reaped, here
		 * and not by libusb: a probe that ends at once (on a stalled
		 * endpoint, say) would be gone before it is cancelled.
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
			accepted = TRUE;
			size /= 4;
			break;
		}
		g_atomic_int_set(&devc->probe_pending, 0);
		sr_dbg("Failed to submit transfer: %s!", libusb_error_name(ret));
		if (ret != LIBUSB_ERROR_NO_MEM) {
			libusb_free_transfer(transfer);
			sr_err("Failed to train bulk_in_transfer!`");
			return SR_ERR_IO;
		}
		g_free(buf);
		transfer->buffer = NULL;
		size /= 2;
		sr_dbg("Half it and try again.");
	} while (size > TRAIN_GRANULE);

	/* Nothing was accepted: the probe is still ours to free. */
	if (!accepted)
		libusb_free_transfer(transfer);

	devc->transfer_size = size;
	fit_usbfs_limit(devc, limit);
	devc->transfer_ms = devc->transfer_size / bytes_per_ms;
	sr_dbg("Choose: receive %u bytes per %ums :)",
		(unsigned int)devc->transfer_size,
		(unsigned int)devc->transfer_ms);

	/* Only a size that a probe showed to be taken is worth keeping. */
	devc->trained_size = accepted ? devc->transfer_size : 0;
	devc->trained_bytes_per_ms = bytes_per_ms;
	devc->trained_usbfs_limit = limit;
	devc->trained_max_transfers = devc->max_transfers;

	return SR_OK;
}

/*
 * A capture smaller than the trained transfers gets transfers no larger
 * than it needs, rounded up to whole packets: a transfer completes only
 * when full, so a larger one would wait for data nobody asked for. The
 * timeouts stay those of the trained size. While a trigger is pending the
 * stream is unbounded, and it keeps the trained size.
 *
 * A capture of several large transfers ends in a short one. Each
 * transfer's data is copied at its reap and again on its way to the front
 * end: the copies of the others overlap the stream, but those of the last
 * one come after its end and hold the capture's end back, by about a
 * millisecond for 4 MB.
 */
static void fit_capture(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	uint64_t total, n, size;
	int packet;

	devc = sdi->priv;
	usb = sdi->conn;

	devc->end_transfer_size = 0;
	if (devc->stl || devc->bytes_need == UINT64_MAX)
		return;
	if (!devc->packet_size) {
		packet = libusb_get_max_packet_size(libusb_get_device(usb->devhdl),
			devc->model->ep);
		devc->packet_size = packet > 0 ? (uint64_t)packet : 512;
	}

	total = devc->bytes_need + VEXLO_STREAM_HEADER_LEN;
	n = (total + devc->transfer_size - 1) / devc->transfer_size;
	size = whole_packets(devc, (total + n - 1) / n);
	if (size < devc->transfer_size) {
		devc->transfer_size = size;
		sr_dbg("Fit: receive %u bytes per transfer.",
			(unsigned int)size);
	}
	if (n > 1 && devc->transfer_size >= END_SPLIT_MIN) {
		devc->end_transfer_size = whole_packets(devc,
			devc->transfer_size / END_TRANSFER_PART);
		sr_dbg("End: receive the last %u bytes in a transfer of their "
			"own.", (unsigned int)devc->end_transfer_size);
	}
}

/*
 * Submits transfers into the slots from first on, up to last (exclusive)
 * and as many as the capture still needs. Returns the slots then in use.
 */
static uint64_t submit_transfers(const struct sr_dev_inst *sdi,
	uint64_t first, uint64_t last)
{
	struct dev_context *devc;
	struct sr_usb_dev_inst *usb;
	struct libusb_transfer *transfer;
	uint64_t n;
	int ret;

	devc = sdi->priv;
	usb = sdi->conn;

	for (n = first; n < MIN(last, devc->max_transfers) &&
			!g_atomic_int_get(&devc->acq_stop) &&
			vexlo_get(&devc->bytes_in_flight) +
			vexlo_get(&devc->bytes_received) < devc->bytes_need;
			n++) {
		if (!(transfer = libusb_alloc_transfer(0))) {
			sr_dbg("Failed to allocate transfer[%d]", (int)n);
			break;
		}
		/*
		 * The driver releases the transfer's buffer with the transfer;
		 * the submission gives it one.
		 */
		libusb_fill_bulk_transfer(transfer, usb->devhdl, devc->model->ep,
			NULL, next_transfer_len(devc), receive_transfer,
			(void *)sdi, transfer_timeout(devc, n));
		/* Counted first: it may complete before submit returns. */
		g_atomic_pointer_set(&devc->transfers[n], transfer);
		vexlo_add(&devc->num_transfers_used, 1);
		if ((ret = submit_counted(devc, transfer)) < 0) {
			vexlo_sub(&devc->num_transfers_used, 1);
			g_atomic_pointer_set(&devc->transfers[n], NULL);
			if (!transfer->buffer) {
				sr_dbg("Failed to allocate memory[%d]", (int)n);
				libusb_free_transfer(transfer);
				break;
			}
			sr_dbg("Failed to submit transfer[%d]: %s.", (int)n,
				libusb_error_name(ret));
			give_buffer(devc, transfer->buffer);
			libusb_free_transfer(transfer);
			/*
			 * Others hold usbfs memory too: go on with fewer
			 * transfers, or with smaller ones if none fits.
			 */
			if (n == 0 && ret == LIBUSB_ERROR_NO_MEM &&
					devc->transfer_size >= 2 * TRAIN_GRANULE) {
				devc->transfer_size /= 2;
				devc->transfer_ms /= 2;
				sr_dbg("Half it and try again.");
				n--;
				continue;
			}
			break;
		}
	}

	return n;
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

/*
 * A start that fails once transfers are in flight has no source to wind
 * the acquisition down, and libsigrok does not run a session whose start
 * failed: the acquisition is wound down here instead.
 */
static void abort_start(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	int64_t deadline;

	devc = sdi->priv;

	g_atomic_int_set(&devc->acq_stop, 1);
	deadline = g_get_monotonic_time() + REAP_WAIT_MS * 1000;
	while (vexlo_get(&devc->num_transfers_used) > 0 &&
			g_get_monotonic_time() < deadline) {
		cancel_transfers(devc);
		g_usleep(1000);
	}
	/* A transfer still in flight cannot be freed under libusb. */
	if (vexlo_get(&devc->num_transfers_used) == 0)
		free_transfers(devc);
	else
		sr_warn("%u transfers did not come back.",
			(unsigned int)vexlo_get(&devc->num_transfers_used));
	clear_halt(sdi);
	stop_device(sdi);
	release_queue(devc);
	release_trigger(devc);
	std_session_send_df_end(sdi);
}

SR_PRIV int tandrel_vexlo_acquisition_start(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;
	struct sr_trigger *trigger;
	GSource *source;
	uint8_t *land;
	uint64_t bytes_per_ms, pre, pre_next, submitted, land_len;
	unsigned int c, unitsize;
	int ret, i;
	int32_t fit;

	devc = sdi->priv;
	c = devc->cur_samplechannel;
	unitsize = (c + 7) / 8;

	/* An offer to land is for this start alone, whatever comes of it. */
	land = devc->land_next;
	land_len = devc->land_next_len;
	devc->land_next = NULL;
	devc->land_next_len = 0;
	pre_next = devc->pre_trigger_next;
	devc->pre_trigger_next = UINT64_MAX;
	devc->landing = NULL;
	devc->landing_len = 0;
	devc->stream_asked = 0;
	devc->transfers_landed = 0;

	if (devc->cur_samplerate > devc->cur_limit_samplerate) {
		fit = max_channels_at(devc->model, devc->cur_samplerate);
		sr_err("Sampling at %u MHz takes at most %d channels, not %u: "
			"disable D%d and above.",
			(unsigned int)(devc->cur_samplerate / SR_MHZ(1)), fit, c,
			fit);
		return SR_ERR_ARG;
	}

	/*
	 * Nothing an earlier run left in the device may reach this capture's
	 * transfers: the Pro is emptied (or reset), the Lite is left to stop
	 * and drained.
	 */
	ret = devc->model->remote_reset ? vexloPro_remote_prepare(sdi) :
		devc->model->remote_stop(sdi);
	if (ret < 0) {
		sr_err("Unhandled `CMD_STOP`");
		return ret;
	}

	vexlo_set(&devc->bytes_received, 0);
	/* Without a sample limit the capture streams until it is stopped. */
	devc->bytes_need = devc->limit_samples ?
		(devc->limit_samples * c + 7) / 8 : UINT64_MAX;
	sr_info("Need %" PRIu64 "x %uch@%uMHz in %" PRIu64 "ms.",
		devc->limit_samples, c,
		(unsigned int)(devc->cur_samplerate / SR_MHZ(1)),
		devc->limit_samples / (devc->cur_samplerate / 1000));

	devc->speed_exp = c * devc->cur_samplerate / 8 / SR_MHZ(1);
	bytes_per_ms = c * devc->cur_samplerate / 8000;

	if ((ret = train_transfer_size(sdi, bytes_per_ms)) != SR_OK)
		return ret;

	vexlo_set(&devc->num_transfers_completed, 0);
	vexlo_set(&devc->num_transfers_used, 0);
	vexlo_set(&devc->bytes_in_flight, 0);
	g_atomic_int_set(&devc->acq_stop, 0);
	g_atomic_int_set(&devc->stop_requested, 0);
	g_atomic_int_set(&devc->end_sent, 0);
	for (i = 0; i < NUM_TRANSFERS; i++)
		g_atomic_pointer_set(&devc->transfers[i], NULL);
	devc->bytes_received_all = 0;
	devc->timeout_count = 0;
	devc->header_left = VEXLO_STREAM_HEADER_LEN;
	devc->carry_len = 0;
	devc->prime_left = 0;
	vexlo_set(&devc->queued_bytes, 0);
	devc->stream_broken = FALSE;
	g_atomic_int_set(&devc->ep_halted, 0);
	devc->feed_left = devc->limit_samples ?
		devc->limit_samples * unitsize : UINT64_MAX;
	devc->transfers_start_time = g_get_monotonic_time();
	devc->transfers_last_time = devc->transfers_start_time;
	if (!(devc->queue = g_async_queue_new())) {
		sr_err("New g_async_queue failed, can't handle data anymore!");
		return SR_ERR_MALLOC;
	}

	/*
	 * The trigger state is set up before any transfer can complete, so
	 * that no completion sees a trigger that is not armed yet.
	 */
	g_atomic_int_set(&devc->trigger_fired, 1);
	devc->stl = NULL;
	if ((trigger = sr_session_trigger_get(sdi->session))) {
		/* The capture ratio's share of the limit, without overflow. */
		pre = devc->limit_samples / 100 * devc->capture_ratio +
			devc->limit_samples % 100 * devc->capture_ratio / 100;
		if (pre_next != UINT64_MAX)
			pre = MIN(pre_next, devc->limit_samples);
		devc->stl = soft_trigger_logic_new(sdi, trigger, pre);
		if (!devc->stl) {
			release_queue(devc);
			return SR_ERR_MALLOC;
		}
		/* Samples are as wide as the sampled channels need, not more. */
		devc->stl->unitsize = unitsize;
		devc->stl->pre_trigger_size = unitsize * pre;
		/* Armed only once the span before the trigger was sampled. */
		devc->prime_left = devc->stl->pre_trigger_size;
		g_atomic_int_set(&devc->trigger_fired, 0);
	}

	/* The stream lands only where its bytes are the samples themselves. */
	if (land && c % 8 == 0 && !devc->stl &&
			devc->bytes_need != UINT64_MAX) {
		devc->landing = land;
		devc->landing_len = land_len;
	}

	fit_capture(sdi);
	use_buffer_size(devc, devc->transfer_size);
	/*
	 * One transfer waits for the data when the run goes out; the others
	 * follow while it fills, off the start's way.
	 */
	if (!(submitted = submit_transfers(sdi, 0, 1))) {
		sr_dbg("Submited 0 transfers");
		release_queue(devc);
		release_trigger(devc);
		return SR_ERR_IO;
	}

	std_session_send_df_header(sdi);

	if ((ret = devc->model->remote_run(sdi)) < 0) {
		sr_err("Unhandled `CMD_RUN`");
		abort_start(sdi);
		return ret;
	}
	submitted = submit_transfers(sdi, submitted, NUM_TRANSFERS);
	sr_dbg("Submited %u transfers", (unsigned int)submitted);

	/*
	 * The source goes in only once the device runs: libsigrok leaves a
	 * check behind when a source goes away within a start that fails.
	 */
	sr_session_source_add(sdi->session, VEXLO_SOURCE_KEY, 0,
		MAX(devc->transfer_ms / 2, 1), handle_events, (void *)sdi);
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

	devc->transfers_start_time = g_get_monotonic_time();
	devc->transfers_last_time = devc->transfers_start_time;

	return SR_OK;
}

/*
 * Any thread: a request that the start did not wait for failed. The
 * acquisition ends with what it has, and the device is in doubt.
 */
SR_PRIV void vexlo_end_acquisition(const struct sr_dev_inst *sdi)
{
	struct dev_context *devc;

	devc = sdi->priv;
	g_atomic_int_set(&devc->dev_fault, 1);
	g_atomic_int_set(&devc->acq_stop, 1);
	wake_source(devc);
}

SR_PRIV int tandrel_vexlo_acquisition_stop(struct sr_dev_inst *sdi)
{
	struct dev_context *devc;

	devc = sdi->priv;
	g_atomic_int_set(&devc->stop_requested, 1);
	g_atomic_int_set(&devc->acq_stop, 1);

	return SR_OK;
}

SR_PRIV int config_channel_set(const struct sr_dev_inst *sdi,
	struct sr_channel *ch, unsigned int changes)
{
	struct dev_context *devc;
	const struct vexlo_model *model;
	struct sr_channel *c;
	GSList *l;
	int32_t need;
	int i;

	(void)ch;

	if (!sdi || !(devc = sdi->priv) || !(model = devc->model) ||
			!model->samplechannels || !model->limit_samplerates)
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

	/*
	 * Down as well as up: front ends reach the faster rates by
	 * disabling the channels they do not need.
	 */
	if (devc->cur_samplechannel != need) {
		sr_dbg("Sampling %d channels.", need);
		vexlo_apply_channel_count(devc, need);
	}

	return SR_OK;
}

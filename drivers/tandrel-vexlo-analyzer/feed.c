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
 * The session loop's half of a capture: what the stream brought, in whole
 * samples (one byte per sample below 8 channels), through the software
 * trigger while it is pending, up to the sample limit; then the end. Only
 * the session's main-loop thread touches it, from the start on.
 */
struct vexlo_feed {
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;
	struct vexlo_plan plan;
	/* From the stream: chunks, the end last. */
	GAsyncQueue *queue;
	/* Chunks taken off the queue and not handed on yet. */
	GQueue pending;
	uint64_t pending_bytes;

	struct soft_trigger_logic *stl;
	gboolean fired;
	/*
	 * Bytes still to hand to libsigrok, counted as sent; bytes (as sent)
	 * that go into the pre-trigger span unsearched before the search.
	 */
	uint64_t feed_left;
	uint64_t prime_left;
	/* Sample bytes of the stream seen, its samples, the bytes sent. */
	uint64_t wire_seen;
	uint64_t samples_seen;
	uint64_t sent;
	/* The start of a sample whose rest is in the next chunk. */
	uint8_t carry[sizeof(uint16_t)];
	unsigned int carry_len;
};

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

static void send_logic(struct vexlo_feed *feed, void *data, uint64_t len)
{
	struct sr_datafeed_packet packet;
	struct sr_datafeed_logic logic;

	if (!len)
		return;

	logic.length = len;
	logic.unitsize = feed->plan.unitsize;
	logic.data = data;
	packet.type = SR_DF_LOGIC;
	packet.payload = &logic;
	sr_session_send(feed->sdi, &packet);
	feed->sent += len;
}

SR_PRIV struct vexlo_feed *vexlo_feed_new(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan, struct sr_trigger *trigger)
{
	struct vexlo_feed *feed;

	feed = g_malloc0(sizeof(*feed));
	feed->sdi = sdi;
	feed->devc = sdi->priv;
	feed->plan = *plan;
	feed->queue = g_async_queue_new();
	g_queue_init(&feed->pending);
	feed->feed_left = plan->limit_samples ?
		plan->limit_samples * plan->unitsize : UINT64_MAX;
	feed->fired = TRUE;
	if (!plan->triggered)
		return feed;

	feed->stl = soft_trigger_logic_new(sdi, trigger, plan->pre_trigger);
	if (!feed->stl) {
		vexlo_feed_free(feed);
		return NULL;
	}
	/* Samples are as wide as the sampled channels need, not more. */
	feed->stl->unitsize = plan->unitsize;
	feed->stl->pre_trigger_size = plan->unitsize * plan->pre_trigger;
	/* Armed only once the span before the trigger was sampled. */
	feed->prime_left = feed->stl->pre_trigger_size;
	feed->fired = FALSE;

	return feed;
}

SR_PRIV GAsyncQueue *vexlo_feed_queue(struct vexlo_feed *feed)
{
	return feed->queue;
}

static void drop_chunk(struct vexlo_feed *feed, struct vexlo_chunk *chunk)
{
	vexlo_give_buffer(feed->devc, chunk->own);
	g_free(chunk);
}

SR_PRIV void vexlo_feed_free(struct vexlo_feed *feed)
{
	struct vexlo_chunk *chunk;

	while ((chunk = g_queue_pop_head(&feed->pending)))
		drop_chunk(feed, chunk);
	while ((chunk = g_async_queue_try_pop(feed->queue)))
		drop_chunk(feed, chunk);
	g_async_queue_unref(feed->queue);
	if (feed->stl)
		soft_trigger_logic_free(feed->stl);
	g_free(feed);
}

/* Any thread: the feed looks at its queue at once. */
SR_PRIV void vexlo_wake_feed(struct dev_context *devc)
{
	g_mutex_lock(&devc->source_lock);
	if (devc->source)
		g_source_set_ready_time(devc->source, 0);
	g_mutex_unlock(&devc->source_lock);
}

/* Samples after the trigger, or without one: up to the limit. */
static void send_samples(struct vexlo_feed *feed, void *data, uint64_t len)
{
	uint8_t *out;

	out = vexlo_expand(&data, &len, feed->plan.channels);
	len = MIN(len, feed->feed_left);
	feed->feed_left -= len;
	send_logic(feed, data, len);
	g_free(out);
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
	while (len && size) {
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
 * The trigger fired at stream sample at, and sent_after samples from it
 * on went with it; the capture ends once the rest of its limit has come.
 * The stream learns what it needs, and, where the capture lands, where
 * the bytes after these belong: right after what has been sent.
 */
static void publish_trigger(struct vexlo_feed *feed, uint64_t at,
	uint64_t wire_end, uint64_t sent_after)
{
	struct dev_context *devc;
	struct drv_context *drvc;
	struct vexlo_ctl *ctl;
	uint64_t last;

	devc = feed->devc;
	drvc = feed->sdi->driver->context;
	ctl = &devc->ctl;

	last = feed->feed_left == UINT64_MAX ? UINT64_MAX :
		at + sent_after + feed->feed_left / feed->plan.unitsize;
	ctl->wanted_until = last == UINT64_MAX ? UINT64_MAX :
		(last * feed->plan.channels + 7) / 8;
	ctl->land_from = wire_end;
	ctl->land_shift = (int64_t)feed->sent - (int64_t)wire_end;
	__atomic_store_n(&ctl->fired, 1, __ATOMIC_RELEASE);
	libusb_interrupt_event_handler(drvc->sr_ctx->libusb_ctx);
	sr_dbg("Trigger fired at sample %" PRIu64 ", %.3f ms after the "
		"capture's first.", at, at * 1000.0 / feed->plan.samplerate);
}

/*
 * Searches whole samples for the trigger; once it fires, libsigrok has
 * sent the pre-trigger span, and what follows the hit goes on.
 */
static void search_trigger(struct vexlo_feed *feed, void *data, uint64_t len)
{
	struct soft_trigger_logic *stl;
	uint8_t *exp, *buf;
	unsigned int unitsize;
	uint64_t exp_len, n, first, wire_end;
	int offset, pre_samples;

	stl = feed->stl;
	unitsize = feed->plan.unitsize;
	wire_end = feed->wire_seen + len;
	first = feed->samples_seen;

	exp_len = len;
	exp = vexlo_expand(&data, &exp_len, feed->plan.channels);
	buf = data;
	if (feed->prime_left) {
		n = MIN(feed->prime_left, exp_len);
		prime_pre_trigger(stl, buf, n);
		feed->prime_left -= n;
		buf += n;
		exp_len -= n;
		first += n / unitsize;
	}

	pre_samples = 0;
	offset = exp_len ? soft_trigger_logic_check(stl, buf, exp_len,
		&pre_samples) : -1;
	if (offset >= 0) {
		feed->fired = TRUE;
		feed->sent += (uint64_t)pre_samples * unitsize;
		/* The capture holds exactly its sample limit. */
		feed->feed_left -= MIN((uint64_t)pre_samples * unitsize,
			feed->feed_left);
		n = MIN(exp_len - (uint64_t)offset * unitsize, feed->feed_left);
		feed->feed_left -= n;
		send_logic(feed, buf + (uint64_t)offset * unitsize, n);
		publish_trigger(feed, first + offset, wire_end, n / unitsize);
	}
	g_free(exp);
}

/* Whole samples of the stream, by way of the trigger while it is pending. */
static void feed_samples(struct vexlo_feed *feed, uint8_t *data, uint64_t len,
	gboolean keep)
{
	if (keep && feed->fired)
		send_samples(feed, data, len);
	else if (keep)
		search_trigger(feed, data, len);
	feed->wire_seen += len;
	feed->samples_seen += len * 8 / feed->plan.channels;
}

/*
 * Chunks go on in whole samples: a completion that a cancel or a time-out
 * ended may split a sample, whose start then waits here for the rest.
 * Bytes that are dropped (keep FALSE) are counted the same way, so that
 * the samples after them stay aligned too.
 */
static void hand_on(struct vexlo_feed *feed, uint8_t *data, uint64_t len,
	gboolean keep)
{
	unsigned int unit;
	uint64_t n, tail;

	unit = feed->plan.unitsize;

	if (feed->carry_len) {
		n = MIN(unit - feed->carry_len, len);
		memcpy(feed->carry + feed->carry_len, data, n);
		feed->carry_len += n;
		data += n;
		len -= n;
		if (feed->carry_len < unit)
			return;
		feed_samples(feed, feed->carry, unit, keep);
		feed->carry_len = 0;
	}

	tail = len % unit;
	feed_samples(feed, data, len - tail, keep);
	memcpy(feed->carry, data + len - tail, tail);
	feed->carry_len = tail;
}

/*
 * While the trigger is pending, a search slower than the stream would let
 * chunks pile up without end. Only the newest data is kept, the pre-trigger
 * span and some slack; older chunks are dropped unsearched. Samples on
 * either side of the gap are no neighbours: the search starts afresh, once
 * the data after the gap has filled the pre-trigger span.
 */
static void drop_backlog(struct vexlo_feed *feed)
{
	struct soft_trigger_logic *stl;
	struct vexlo_chunk *chunk;
	uint64_t keep, dropped;

	stl = feed->stl;
	keep = (uint64_t)stl->pre_trigger_size * feed->plan.channels /
		(8 * stl->unitsize) + BACKLOG_SLACK;
	dropped = 0;
	while (feed->pending_bytes > keep &&
			(chunk = g_queue_peek_head(&feed->pending)) &&
			!chunk->end) {
		g_queue_pop_head(&feed->pending);
		feed->pending_bytes -= chunk->len;
		dropped += chunk->len;
		hand_on(feed, chunk->data, chunk->len, FALSE);
		drop_chunk(feed, chunk);
	}
	if (!dropped)
		return;

	stl->count = 0;
	stl->cur_stage = 0;
	stl->pre_trigger_fill = 0;
	stl->pre_trigger_head = stl->pre_trigger_buffer;
	feed->prime_left = stl->pre_trigger_size;
	sr_dbg("Trigger search behind the stream: dropped %" PRIu64
		" bytes.", dropped);
}

/* Moves what the stream posted to the chunks pending; returns how many wait. */
static unsigned int take_queued(struct vexlo_feed *feed)
{
	struct vexlo_chunk *chunk;

	while ((chunk = g_async_queue_try_pop(feed->queue))) {
		g_queue_push_tail(&feed->pending, chunk);
		if (!chunk->end)
			feed->pending_bytes += chunk->len;
	}

	return g_queue_get_length(&feed->pending);
}

/*
 * A capture that ends before its limit without being asked to stop has
 * failed, whatever ended it; front ends only learn of it from the log.
 */
static void report_end(struct vexlo_feed *feed,
	const struct vexlo_chunk *end)
{
	uint64_t unitsize, limit;

	sr_info("Bulk in %" PRIu64 "/%" PRIu64 " bytes with %" PRIu64
		" transfers.", end->len, feed->plan.bytes_need,
		end->transfers);
	if (!feed->feed_left || end->reason == END_STOPPED)
		return;

	unitsize = feed->plan.unitsize;
	limit = feed->plan.limit_samples;
	if (limit)
		sr_err("Capture failed: %" PRIu64 " of %" PRIu64 " samples "
			"arrived.", limit - feed->feed_left / unitsize, limit);
	else
		sr_err("Capture failed after %" PRIu64 " samples.",
			(UINT64_MAX - feed->feed_left) / unitsize);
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

/* The stream's end: what it brought has gone on, and so does the end. */
static void finish(struct vexlo_feed *feed, struct vexlo_chunk *end)
{
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;

	sdi = feed->sdi;
	devc = feed->devc;
	report_end(feed, end);
	g_free(end);
	std_session_send_df_end(sdi);
	release_source(sdi);
	devc->feed = NULL;
	vexlo_feed_free(feed);
	g_atomic_int_set(&devc->capturing, 0);
}

/*
 * The feed's source, on the main-loop thread: due at once whenever the
 * stream posts, and every period besides. Everything queued so far goes
 * on in this call, each buffer released as soon as libsigrok has it.
 */
SR_PRIV int vexlo_feed_source(int fd, int revents, void *cb_data)
{
	const struct sr_dev_inst *sdi;
	struct dev_context *devc;
	struct vexlo_feed *feed;
	struct vexlo_chunk *chunk;
	unsigned int n;

	(void)fd;
	(void)revents;

	sdi = cb_data;
	devc = sdi->priv;
	if (!(feed = devc->feed))
		return TRUE;

	/* Due again only when the stream posts, or after the period. */
	if (devc->source)
		g_source_set_ready_time(devc->source, -1);

	/*
	 * What arrives meanwhile waits for the next call, except that a
	 * pending trigger's search drops the oldest data before each chunk.
	 */
	for (n = take_queued(feed); n > 0; n--) {
		if (!feed->fired) {
			take_queued(feed);
			drop_backlog(feed);
		}
		if (!(chunk = g_queue_pop_head(&feed->pending)))
			break;
		if (chunk->end) {
			finish(feed, chunk);
			return TRUE;
		}
		feed->pending_bytes -= chunk->len;
		hand_on(feed, chunk->data, chunk->len, TRUE);
		drop_chunk(feed, chunk);
	}

	return TRUE;
}

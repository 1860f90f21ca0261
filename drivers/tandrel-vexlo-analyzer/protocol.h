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

#ifndef LIBSIGROK_HARDWARE_TANDREL_VEXLO_ANALYZER_PROTOCOL_H
#define LIBSIGROK_HARDWARE_TANDREL_VEXLO_ANALYZER_PROTOCOL_H

#include <stdint.h>
#include <glib.h>
#include <libusb.h>
#include <libsigrok/libsigrok.h>
#include "libsigrok-internal.h"
#include "tandrel-vexlo.h"
#include "vexlo_usb_ids.h"

#define LOG_PREFIX "tandrel-vexlo-analyzer"

/*
 * A capture has two halves, each with one owner:
 *
 * - the stream (stream.c), on the libusb event thread: its transfers and
 *   buffers, what they asked for and brought, the stream header's check,
 *   whether the device may have lost samples, and when the capture is
 *   whole; it sends the device's end itself and posts exactly one end;
 * - the feed (feed.c), on the session's main-loop thread: what arrived, in
 *   whole samples, through the software trigger, up to the sample limit,
 *   then the end packet. It never touches a transfer.
 *
 * They share only the queue between them and the words of struct
 * vexlo_ctl. Between captures the caller's thread has the device to itself
 * (device.c); api.c starts and stops captures.
 */

#define USB_INTERFACE		VEXLO_USB_INTERFACE
#define EVENT_THREAD_WAIT_S	1

#define AUX_DATA_LEN		60
#define AUX_POLL_LAST		5
#define DRAIN_LEN		0x400000
/* A whole packet on either model's bulk endpoint. */
#define DRAIN_PACKET		1024
/*
 * A drain that waits for the device to have sent all it holds allows for
 * the link's stalls, and for a stop to take effect when its request goes
 * out with the drain's read.
 */
#define DRAIN_MARGIN_US		500
#define DRAIN_STOP_US		500
/*
 * The Lite stops once no read has waited on it for a while: how long it
 * waits before it has found out, and the margin it then leaves (one part
 * in this many, and a little for the device's own timing), until a wait
 * proves too short.
 */
#define LITE_STOP_WAIT_MS	30
#define LITE_STOP_MARGIN	64
#define LITE_STOP_SLACK_US	250
#define DRAIN_LIMIT_MS		2000
/*
 * A Lite that stopped sends nothing more: a read that waits this long
 * finds a packet of one that still samples at its slowest.
 */
#define LITE_QUIET_MS		3

/* How one read of a drain ended. */
enum vexlo_drain_read {
	DRAIN_MORE,
	DRAIN_QUIET,
	DRAIN_EMPTY,
};

#define NUM_TRANSFERS		16
#define TRAIN_SPAN_MS		250
#define TRAIN_GRANULE		32768
/*
 * A transfer's time-out: the time its bytes take to be sampled, once for
 * each transfer ahead of it and twice more, with this margin; never less
 * than the floor, in which any device that still samples sends a packet.
 */
#define TRANSFER_TIMEOUT_FACTOR	1.3
#define TRANSFER_TIMEOUT_MIN_US	250000
#define CAPTURE_RATIO		10
#define HUGE_PAGE_SIZE		(2 * 1024 * 1024)
/* A data buffer no larger than this is kept mapped for the next use. */
#define SPARE_BUFFER_MAX	(4 * 1024 * 1024)
/*
 * A capture of several transfers ends in a short one, this part of a
 * transfer, when transfers are at least END_SPLIT_MIN bytes.
 */
#define END_TRANSFER_PART	8
#define END_SPLIT_MIN		(1024 * 1024)

/*
 * The kernel charges every submitted and not yet reaped usbfs URB against
 * one total for the whole system (usbcore's usbfs_memory_mb, in MiB; 0 for
 * none), its buffer and a little bookkeeping.
 */
#define USBFS_MEMORY_MB_PATH	"/sys/module/usbcore/parameters/usbfs_memory_mb"
#define USBFS_DEFAULT_MB	16
#define USBFS_URB_OVERHEAD(size)	(4096 + (size) / 256)
/* Transfers in flight when the limit allows no more than a few. */
#define MIN_TRANSFERS		4
/* Unsearched data kept beyond the pre-trigger span while a trigger is pending. */
#define BACKLOG_SLACK		(32 * 1024 * 1024)
/*
 * The most samples kept before a trigger: libsigrok counts the span's
 * bytes in an int.
 */
#define MAX_PRE_TRIGGER_BYTES	((uint64_t)G_MAXINT / 2)
/* How long a cancelled probe, transfer or request may take to come back. */
#define REAP_WAIT_MS		2000

/* The timer source's key: negative, so libsigrok treats it as a timer. */
#define VEXLO_SOURCE_KEY	(-0x7645)

/*
 * What the driver knows of the device between captures. Stopped: stopped
 * by the driver, an earlier run's data may still wait in its FIFO. Empty:
 * stopped with nothing left to read. Unknown: anything may be the case,
 * after open, a failure or a run request that failed.
 */
enum vexlo_dev_state {
	DEV_UNKNOWN,
	DEV_RUNNING,
	DEV_STOPPED,
	DEV_EMPTY,
};

/* Aux block ids go up to AUX_TEST_MODE. */
#define AUX_BLOCKS		(AUX_TEST_MODE + 1)

/* The host's copy of one aux exchange: header word and data block. */
struct vexlo_aux {
	uint32_t hdr;
	uint8_t data[AUX_DATA_LEN];
};

struct dev_context;
struct vexlo_plan;
struct vexlo_stream;
struct vexlo_feed;

/* What each model does between and at the edges of captures. */
struct vexlo_ops {
	/*
	 * Caller's thread, once the last capture's end has settled: readies
	 * the device for a run under plan, so that no earlier run's data can
	 * reach it. A negative status: no capture.
	 */
	int (*prepare)(const struct sr_dev_inst *sdi,
		const struct vexlo_plan *plan);
	/* Event thread: sends the run, not waited for; run_done reports it. */
	int (*run)(const struct sr_dev_inst *sdi, struct vexlo_stream *stream);
	/*
	 * Event thread, once the capture is whole: ends the run at once,
	 * not waited for; NULL where the device stops by itself.
	 */
	int (*end)(const struct sr_dev_inst *sdi, struct vexlo_stream *stream);
	/* Any run's state on the device is in doubt from now on. */
	void (*forget)(struct dev_context *devc);
};

/* The model table: data only, beside its operations. */
struct vexlo_model {
	const char *name;
	uint16_t pid;
	uint8_t ep;
	/* The second byte of the stream header, which names the model. */
	uint8_t header_tag;
	const int32_t *samplechannels;
	int num_samplechannels;
	const uint64_t *limit_samplerates;
	const uint64_t *samplerates;
	int num_samplerates;
	/*
	 * What its FIFO holds while no read takes the data, and the least its
	 * bulk link moves in MB/s: a FIFO bridge's link gives less than the
	 * wire's rate, and a capture faster than the link fills the FIFO.
	 */
	uint64_t fifo_size;
	uint32_t link_floor;
	gboolean has_test_modes;
	/*
	 * Its inputs are compared with a reference it is sent: the voltage
	 * threshold. Without one the threshold is fixed.
	 */
	gboolean has_reference;
	const struct vexlo_ops *ops;
};

/*
 * What a capture runs under, fixed at its start: settings made while it
 * runs apply to the next one.
 */
struct vexlo_plan {
	uint64_t samplerate;
	unsigned int channels;
	unsigned int unitsize;
	uint64_t limit_samples;		/* 0: until stopped */
	uint32_t pattern;
	uint32_t vref;
	/* Sample bytes on the wire, without the header; UINT64_MAX: no end. */
	uint64_t bytes_need;
	uint64_t bytes_per_ms;
	/* Samples kept before the trigger; triggered: a trigger is set. */
	gboolean triggered;
	uint64_t pre_trigger;
	/* Transfers: their size, the first's while a trigger is pending, how many. */
	uint64_t transfer_size;
	uint64_t first_size;
	uint64_t end_transfer_size;	/* 0: the end is not split off */
	uint64_t max_transfers;
	uint64_t packet_size;
	/* Where the stream may land, NULL for nowhere. */
	uint8_t *landing;
	uint64_t landing_len;
};

/*
 * The words the two halves share, each written by one side only: the
 * stop by api.c (the session's thread), the trigger's outcome by the feed,
 * read by the stream. Reset by the start before the stream exists.
 */
struct vexlo_ctl {
	gint stop_asked;
	/*
	 * Once fired is set (a release store after the others), when the
	 * trigger fired: the sample bytes the capture needs, and where those
	 * from sample byte land_from on belong in the landing (their offset
	 * plus land_shift).
	 */
	gint fired;
	uint64_t wanted_until;
	uint64_t land_from;
	int64_t land_shift;
};

/* How a stream ended, as it posts it to the feed. */
enum vexlo_end_reason {
	END_WHOLE,
	END_STOPPED,
	END_FAILED,
};

/*
 * What the stream hands to the feed, in stream order: data (a buffer of
 * its own, or a place in the landing) and, last, the end.
 */
struct vexlo_chunk {
	uint8_t *data;
	uint64_t len;
	/* The stream's buffer that holds data, for the feed to give back. */
	uint8_t *own;
	/* The end: data NULL, len the capture's bytes read, in how many transfers. */
	gboolean end;
	enum vexlo_end_reason reason;
	uint64_t transfers;
};

/*
 * Fields marked "shared" are read and written by more than one thread:
 * each says who writes it and how it is handed over.
 */
struct dev_context {
	const struct vexlo_model *model;
	struct sr_channel_group *digital_group;

	/* Settings, for the next capture's plan. */
	uint64_t cur_limit_samplerate;
	int32_t max_samplechannel;
	uint64_t limit_samples;
	uint64_t cur_samplerate;
	int32_t cur_samplechannel;
	int pattern;
	uint64_t capture_ratio;		/* percent before the trigger */
	double voltage_threshold[2];
	/* The front end's offers for the next start (tandrel-vexlo.h). */
	uint8_t *land_next;
	uint64_t land_next_len;
	uint64_t pre_trigger_next;	/* UINT64_MAX: the capture ratio's */

	/* Its interface was found claimed by another program last time. */
	gboolean held_reported;

	GThread *event_thread;
	gint event_thread_running;		/* shared: atomic */
	/* Shared: set by the start, cleared by the event thread at its end. */
	struct vexlo_stream *stream;
	struct vexlo_ctl ctl;			/* shared: see above */
	/* Shared: set by the start, cleared by the feed at its end. */
	gint capturing;

	/*
	 * The device, between captures (device.c). The caller's thread owns
	 * them; a stream's last completion hands over what it found (the
	 * device's state, when the last read ended) under end_lock, and the
	 * next start or the close waits there until it has retired.
	 */
	enum vexlo_dev_state dev_state;
	/*
	 * The Pro's run-sequence blocks that it read back as written, one bit
	 * per aux block id, and the value each holds (for the clock block the
	 * sample rate it was set up for): a run sends only what changed.
	 */
	uint32_t blocks_known;
	uint64_t block_value[AUX_BLOCKS];
	int64_t reads_ended;
	/* The last run's bytes per ms. */
	uint64_t run_bytes_per_ms;
	/*
	 * The Lite: how long it sampled once no read waited, as last found;
	 * the wait that follows from that, 0 for none yet; and the wait's
	 * margin for the device's own timing.
	 */
	uint64_t lite_sampled_us;
	uint64_t lite_stop_us;
	uint64_t lite_stop_slack_us;
	GMutex end_lock;
	GCond end_cond;
	/* Under end_lock: streams not retired yet; what they found. */
	int streams_live;
	gboolean end_fault;
	gboolean end_drained;

	/*
	 * What training found, reused by later starts at the same bytes per
	 * ms while the usbfs limit stays the same; trained_size 0: none yet.
	 */
	uint64_t trained_bytes_per_ms;
	uint64_t trained_usbfs_limit;
	uint64_t trained_size;
	uint64_t trained_max_transfers;
	gint probe_pending;			/* shared: atomic */
	/* wMaxPacketSize of the bulk endpoint; 0 until looked up. */
	uint64_t packet_size;

	/*
	 * Data buffers of buffer_size bytes that are not in use, kept mapped
	 * for the next transfer: the device fills a buffer that is new to the
	 * process only at a page fault per page, which can take longer than
	 * the data itself. Taken by the stream, given back by the feed: the
	 * queue hands them over.
	 */
	GAsyncQueue *spare_buffers;
	uint64_t buffer_size;
	/* DRAIN_LEN bytes for the drains' reads; mapped at their first use. */
	uint8_t *drain_buffer;

	/* The feed of the capture in progress (feed.c), main-loop thread. */
	struct vexlo_feed *feed;
	/*
	 * The feed's source, held while it runs: the stream makes it due at
	 * once for each chunk. Set and cleared by the main-loop thread;
	 * source_lock keeps it from going away while the stream wakes it.
	 */
	GSource *source;
	GMutex source_lock;
};

SR_PRIV extern const struct vexlo_model support_models[];

/* device.c: the device's requests and what the driver knows of it. */
SR_PRIV int vexlo_usb_control_read(const struct sr_usb_dev_inst *usb,
	uint16_t addr, uint8_t *buf, uint16_t len);
SR_PRIV int vexlo_usb_control_write(const struct sr_usb_dev_inst *usb,
	uint8_t req, uint16_t addr, uint8_t *buf, uint16_t len);
SR_PRIV int vexloPro_reset(const struct sr_dev_inst *sdi);
SR_PRIV int vexloPro_set_pattern(const struct sr_dev_inst *sdi,
	uint32_t mode);
SR_PRIV void vexlo_forget_device(struct dev_context *devc);
SR_PRIV int vexlo_settle(const struct sr_dev_inst *sdi);
SR_PRIV extern const struct vexlo_ops vexlo_pro_ops;
SR_PRIV extern const struct vexlo_ops vexlo_lite_ops;
SR_PRIV extern const uint32_t vexlo_pattern_test_modes[];

/* buffers.c: data buffers, mapped each for itself. */
SR_PRIV uint8_t *vexlo_take_buffer(struct dev_context *devc);
SR_PRIV void vexlo_give_buffer(struct dev_context *devc, uint8_t *buf);
SR_PRIV void vexlo_use_buffer_size(struct dev_context *devc, uint64_t size);
SR_PRIV uint8_t *vexlo_drain_buffer(struct dev_context *devc);
SR_PRIV void vexlo_release_buffers(struct dev_context *devc);

/* plan.c: what the next capture runs under. */
SR_PRIV int vexlo_make_plan(const struct sr_dev_inst *sdi,
	struct vexlo_plan *plan, gboolean triggered);
SR_PRIV uint64_t vexlo_usbfs_largest_transfer(void);

/* stream.c: the event thread's half of a capture. */
SR_PRIV struct vexlo_stream *vexlo_stream_new(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan, GAsyncQueue *queue);
SR_PRIV void vexlo_stream_begin(struct vexlo_stream *stream);
SR_PRIV void vexlo_stream_service(struct dev_context *devc);
SR_PRIV void vexlo_stream_run_sent(struct vexlo_stream *stream);
SR_PRIV void vexlo_stream_run_done(struct vexlo_stream *stream,
	gboolean ok);
SR_PRIV void vexlo_stream_hold(struct vexlo_stream *stream);
SR_PRIV void vexlo_stream_release(struct vexlo_stream *stream,
	gboolean fault, gboolean drained);
SR_PRIV double vexlo_stream_sampled_until(const struct vexlo_stream *stream,
	int64_t at);
SR_PRIV uint64_t vexlo_stream_received(const struct vexlo_stream *stream);
SR_PRIV int64_t vexlo_stream_stop_done_at(const struct vexlo_stream *stream);
SR_PRIV void vexlo_stream_stop_done(struct vexlo_stream *stream, gboolean ok);
SR_PRIV gboolean vexlo_stream_stop_failed(const struct vexlo_stream *stream);
SR_PRIV const struct vexlo_plan *vexlo_stream_plan(
	const struct vexlo_stream *stream);
SR_PRIV const struct sr_dev_inst *vexlo_stream_sdi(
	const struct vexlo_stream *stream);

/* feed.c: the main-loop thread's half of a capture. */
SR_PRIV struct vexlo_feed *vexlo_feed_new(const struct sr_dev_inst *sdi,
	const struct vexlo_plan *plan, struct sr_trigger *trigger);
SR_PRIV GAsyncQueue *vexlo_feed_queue(struct vexlo_feed *feed);
SR_PRIV void vexlo_feed_free(struct vexlo_feed *feed);
SR_PRIV int vexlo_feed_source(int fd, int revents, void *cb_data);
SR_PRIV void vexlo_wake_feed(struct dev_context *devc);

/* Below 8 channels a wire byte packs several samples. */
SR_PRIV uint8_t *vexlo_expand(void **data, uint64_t *len, unsigned int c);


#endif

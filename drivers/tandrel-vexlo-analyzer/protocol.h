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

/* How one read of the drain ended. */
enum vexlo_drain_read {
	DRAIN_MORE,
	DRAIN_QUIET,
	DRAIN_EMPTY,
};

#define NUM_TRANSFERS		16
#define TRAIN_SPAN_MS		250
#define TRAIN_GRANULE		32768
#define TRANSFER_TIMEOUT_FACTOR	1.3f
#define SPEED_MARGIN_ONE	0.7
#define SPEED_MARGIN_AVG	0.95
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
/* How long the stream must stay slow before the link counts as too slow. */
#define SLOW_LIMIT_MS		1000
/* Unsearched data kept beyond the pre-trigger span while a trigger is pending. */
#define BACKLOG_SLACK		(32 * 1024 * 1024)
/* How long a cancelled probe or transfer may take to come back. */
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

/* The slots of the requests that are not waited for. */
enum vexlo_async_slot {
	ASYNC_RUN,
	ASYNC_STOP,
	ASYNC_DRAIN,
	ASYNC_SLOTS,
};

/* Aux block ids go up to AUX_TEST_MODE. */
#define AUX_BLOCKS		(AUX_TEST_MODE + 1)

/* The host's copy of one aux exchange: header word and data block. */
struct vexlo_aux {
	uint32_t hdr;
	uint8_t data[AUX_DATA_LEN];
};

struct vexlo_model {
	const char *name;
	uint16_t pid;
	uint8_t ep;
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
	int (*remote_reset)(const struct sr_dev_inst *sdi);
	int (*remote_run)(const struct sr_dev_inst *sdi);
	int (*remote_stop)(const struct sr_dev_inst *sdi);
	void (*submit_raw_data)(void *data, size_t len,
		const struct sr_dev_inst *sdi);
};

/*
 * Fields marked "shared" are read and written by both the libusb event
 * thread and the session's main-loop thread; they are only ever touched
 * through the atomic helpers below.
 */
struct dev_context {
	const struct vexlo_model *model;
	struct sr_channel_group *digital_group;
	uint64_t cur_limit_samplerate;
	int32_t max_samplechannel;
	uint64_t limit_samples;
	uint64_t cur_samplerate;
	int32_t cur_samplechannel;
	int pattern;
	uint32_t speed_exp;
	GThread *event_thread;
	gint event_thread_running;		/* shared */

	uint64_t bytes_need;
	uint64_t bytes_received;		/* shared */
	uint64_t transfer_ms;
	uint64_t transfer_size;
	uint64_t num_transfers_completed;	/* shared */
	uint64_t num_transfers_used;		/* shared */
	/* Bytes asked for by the transfers in flight. */
	uint64_t bytes_in_flight;		/* shared */
	/* Length of the transfer that ends the capture; 0: not split off. */
	uint64_t end_transfer_size;
	struct libusb_transfer *transfers[NUM_TRANSFERS];	/* shared */
	uint64_t bytes_received_all;
	uint64_t last_transfer_len;
	int64_t transfers_start_time;
	int64_t transfers_last_time;
	GAsyncQueue *queue;
	/*
	 * The timer source, held while it runs: each completion makes it due
	 * at once, so that filled buffers do not wait out the timer's period.
	 * Set and cleared by the main-loop thread; source_lock keeps it from
	 * going away while a completion wakes it.
	 */
	GSource *source;
	GMutex source_lock;
	uint64_t timeout_count;
	/* Event thread only: when the current run of slow completions began. */
	int64_t slow_since;
	gint acq_stop;				/* shared */
	/* The front end asked for the stop: ending short is no failure. */
	gint stop_requested;			/* shared */
	uint64_t capture_ratio;			/* percent before the trigger */
	gint trigger_fired;			/* shared */
	struct soft_trigger_logic *stl;
	/* Set by the event thread when the bulk endpoint stalled. */
	gint ep_halted;				/* shared */
	/* Event thread only: bytes of the stream header still to remove. */
	unsigned int header_left;
	/* Event thread only: a completion lost its data. */
	gboolean stream_broken;
	/*
	 * Main-loop thread only: bytes still to hand to libsigrok, counted
	 * as sent (one byte per sample below 8 channels).
	 */
	uint64_t feed_left;
	/* Transfers allowed in flight at once: what the usbfs limit holds. */
	uint64_t max_transfers;
	/* Set while the training probe has not been reaped. */
	gint probe_pending;			/* shared */
	/* Bytes waiting in queue. */
	uint64_t queued_bytes;			/* shared */
	/*
	 * Main-loop thread only: the start of a sample whose rest is in the
	 * next completion, so that every packet holds whole samples.
	 */
	uint8_t carry[sizeof(uint16_t)];
	unsigned int carry_len;
	/*
	 * Main-loop thread only: after dropped data, bytes (one per sample
	 * below 8 channels) that go into the pre-trigger span unsearched.
	 */
	uint64_t prime_left;
	/*
	 * Not shared, as are the two below: the caller's thread between
	 * acquisitions, the main-loop thread during one.
	 */
	enum vexlo_dev_state dev_state;
	/*
	 * The Pro's run-sequence blocks that it read back as written, one bit
	 * per aux block id, and the value each holds (for the clock block the
	 * sample rate it was set up for): a run sends only what changed.
	 */
	uint32_t blocks_known;
	uint64_t block_value[AUX_BLOCKS];
	/*
	 * Set by either thread when a capture fails in a way that leaves the
	 * device's state in doubt: the next start begins afresh.
	 */
	gint dev_fault;				/* shared */
	/*
	 * Monotonic time when the last read on the bulk endpoint ended:
	 * written by the event thread while transfers are in flight, by the
	 * main-loop thread once none is.
	 */
	int64_t reads_ended;
	/*
	 * The last run: its bytes per ms, and the monotonic time just before
	 * its request went out, from which the device samples at the earliest
	 * (vexlo_run_going_out). Written by the main-loop thread before the
	 * run, read by the event thread after it.
	 */
	uint64_t run_bytes_per_ms;
	int64_t run_sent_at;
	/*
	 * The Lite: how long it sampled once no read waited, as last found;
	 * the wait that follows from that, 0 for none yet; and the wait's
	 * margin for the device's own timing.
	 */
	uint64_t lite_sampled_us;
	uint64_t lite_stop_us;
	uint64_t lite_stop_slack_us;
	/*
	 * Requests that are not waited for: the run, and at the end of a Pro
	 * run its stop and a read of what it keeps. Each is in flight until
	 * its completion counts it off async_pending; what they found is for
	 * the next start (or the close) to take in once they are back.
	 */
	struct libusb_transfer *async_transfers[ASYNC_SLOTS];
	uint64_t async_pending;			/* shared */
	/* Wakes settling when the last of them is back. */
	GMutex async_lock;
	GCond async_done;
	gint run_failed;			/* shared */
	gint end_stop_failed;			/* shared */
	gint end_drained;			/* shared */
	/*
	 * The read behind the end of a Pro run, on the event thread once it
	 * is out: when the stop came back (0 until then), when the read went
	 * out last, and when it gives up.
	 */
	int64_t stop_done_at;
	int64_t drain_sent_at;
	int64_t drain_deadline;
	/* The event thread sent the end of a whole capture already. */
	gint end_sent;				/* shared */
	/*
	 * What training found, reused by later starts at the same bytes per
	 * ms while the usbfs limit stays the same; trained_size 0: none yet.
	 */
	uint64_t trained_bytes_per_ms;
	uint64_t trained_usbfs_limit;
	uint64_t trained_size;
	uint64_t trained_max_transfers;
	/* wMaxPacketSize of the bulk endpoint; 0 until looked up. */
	uint64_t packet_size;
	/*
	 * Data buffers of buffer_size bytes that are not in use, kept mapped
	 * for the next transfer: the device fills a buffer that is new to
	 * the process only at a page fault per page, which can take longer
	 * than the data itself. Taken by the event thread, given back by the
	 * main-loop thread.
	 */
	GAsyncQueue *spare_buffers;
	uint64_t buffer_size;
	/* DRAIN_LEN bytes for the drain's reads; mapped at its first use. */
	uint8_t *drain_buffer;
	/*
	 * Memory of the front end's that the next capture's stream may be
	 * read into (sr_vexlo_land_next_capture): set between captures, taken
	 * up by the start.
	 */
	uint8_t *land_next;
	uint64_t land_next_len;
	/*
	 * The next triggered capture's pre-trigger samples
	 * (sr_vexlo_pre_trigger_next_capture); UINT64_MAX: the capture ratio's.
	 */
	uint64_t pre_trigger_next;
	/*
	 * This capture's: where its samples land, NULL for nowhere (each
	 * transfer then has a buffer of its own), and how many bytes fit.
	 */
	uint8_t *landing;
	uint64_t landing_len;
	/*
	 * Stream bytes asked for by the data transfers submitted so far. A
	 * transfer lands where its bytes belong if all before it come whole,
	 * so its place is taken and it is submitted under submit_lock: the
	 * places then follow the order in which the device fills them.
	 */
	uint64_t stream_asked;
	uint64_t transfers_landed;
	GMutex submit_lock;

	double voltage_threshold[2];
};

static inline uint64_t vexlo_get(const uint64_t *v)
{
	return __atomic_load_n(v, __ATOMIC_SEQ_CST);
}

static inline void vexlo_set(uint64_t *v, uint64_t x)
{
	__atomic_store_n(v, x, __ATOMIC_SEQ_CST);
}

static inline uint64_t vexlo_add(uint64_t *v, uint64_t x)
{
	return __atomic_add_fetch(v, x, __ATOMIC_SEQ_CST);
}

static inline void vexlo_sub(uint64_t *v, uint64_t x)
{
	__atomic_sub_fetch(v, x, __ATOMIC_SEQ_CST);
}

/* What is still missing of need, never wrapping below zero. */
static inline uint64_t vexlo_shortfall(uint64_t need, uint64_t have)
{
	return have < need ? need - have : 0;
}

SR_PRIV extern const struct vexlo_model support_models[];

/* The Pro is told apart by its row, not by its name. */
#define MODEL_PRO	(&support_models[1])

/* Samples D0 up to count - 1 from now on, at rates up to that count's limit. */
SR_PRIV void vexlo_apply_channel_count(struct dev_context *devc,
	int32_t count);

SR_PRIV int vexlo_usb_control_read(const struct sr_usb_dev_inst *usb,
	uint16_t addr, uint8_t *buf, uint16_t len);
SR_PRIV int vexlo_usb_control_write(const struct sr_usb_dev_inst *usb,
	uint8_t req, uint16_t addr, uint8_t *buf, uint16_t len);

SR_PRIV int vexloPro_remote_reset(const struct sr_dev_inst *sdi);
SR_PRIV int vexloPro_remote_prepare(const struct sr_dev_inst *sdi);
SR_PRIV int vexloPro_remote_run(const struct sr_dev_inst *sdi);
SR_PRIV int vexloPro_remote_stop(const struct sr_dev_inst *sdi);
SR_PRIV gboolean vexloPro_claim_end(const struct sr_dev_inst *sdi);
SR_PRIV void vexloPro_send_claimed_end(const struct sr_dev_inst *sdi);
SR_PRIV int vexloPro_remote_test_mode(const struct sr_dev_inst *sdi,
	uint32_t mode);
SR_PRIV int vexlo_lite_remote_run(const struct sr_dev_inst *sdi);
SR_PRIV int vexlo_lite_remote_stop(const struct sr_dev_inst *sdi);
SR_PRIV void vexlo_forget_device(struct dev_context *devc);
SR_PRIV void vexlo_settle(const struct sr_dev_inst *sdi);

SR_PRIV void vexlo_run_going_out(struct dev_context *devc);
SR_PRIV double vexlo_sampled_until(const struct dev_context *devc,
	int64_t at);

SR_PRIV uint64_t vexlo_usbfs_largest_transfer(void);
SR_PRIV uint8_t *vexlo_drain_buffer(struct dev_context *devc);
SR_PRIV void vexlo_release_buffers(struct dev_context *devc);

/* Hand-off to libsigrok: one byte per sample below 8 channels, logic packets. */
SR_PRIV uint8_t *vexlo_expand(void **data, uint64_t *len, unsigned int c);
SR_PRIV void vexlo_send_logic(const struct sr_dev_inst *sdi, void *data,
	uint64_t len, unsigned int unitsize);
SR_PRIV void vexlo_submit_raw_data(void *data, size_t len,
	const struct sr_dev_inst *sdi);
SR_PRIV uint64_t vexlo_soft_trigger_raw_data(void *data, size_t len,
	const struct sr_dev_inst *sdi);

SR_PRIV void vexlo_end_acquisition(const struct sr_dev_inst *sdi);
SR_PRIV int tandrel_vexlo_acquisition_start(const struct sr_dev_inst *sdi);
SR_PRIV int tandrel_vexlo_acquisition_stop(struct sr_dev_inst *sdi);
SR_PRIV int config_channel_set(const struct sr_dev_inst *sdi,
	struct sr_channel *ch, unsigned int changes);

#endif

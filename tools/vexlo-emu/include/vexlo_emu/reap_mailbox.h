/*
 * The files through which a client process copies a reaped bulk URB's data
 * into its buffer itself, in the thread that reaps it, as the kernel's
 * copy_to_user does for usbfs, instead of the emulator writing it: so the
 * copy's time is the client's, as on a real system. Shared by the emulator
 * (C++) and the library vexlo-emu preloads (C).
 *
 * Stream file, $UMOCKDEV_DIR/vexlo-streams/<id>: one run's stream, written
 * once by the emulator and renamed into place whole; read-only to clients.
 *
 * Mailbox, $UMOCKDEV_DIR/vexlo-reap/<pid>: made by the client process at its
 * first URB submission and mapped by both sides. Each field named "state" is
 * accessed atomically; the rest of an entry belongs to the side that has
 * moved the state to its own value:
 *   slot:   FREE -> WRITING (emulator fills it) -> READY (the reap answer is
 *           on its way) -> COPYING (a reaping thread of the client copies)
 *           -> FREE. The emulator takes a READY slot back for a reap that
 *           failed, or one left behind for a URB it hands back again.
 *   stream: EMPTY -> OFFERED (emulator, id set) -> BUSY (client maps it)
 *           -> MAPPED or FAILED; once the emulator no longer has the stream
 *           and no slot names it: MAPPED -> RETIRED -> BUSY (client unmaps)
 *           -> EMPTY, or FAILED -> EMPTY.
 * The emulator names in a slot only streams that the client has MAPPED.
 */

#ifndef VEXLO_EMU_REAP_MAILBOX_H
#define VEXLO_EMU_REAP_MAILBOX_H

#include <stdint.h>

#define VEXLO_REAP_MAGIC UINT64_C(0x31706165526f6c78) /* "xloReap1" */
#define VEXLO_STREAM_MAGIC UINT64_C(0x316d6165726f6c78) /* "xloream1" */
#define VEXLO_REAP_DIR "vexlo-reap"
#define VEXLO_STREAM_DIR "vexlo-streams"

/* A URB's data is at most this many pieces of streams. */
#define VEXLO_REAP_SEGMENTS 8
/* Reaps answered and not yet copied, per process. */
#define VEXLO_REAP_SLOTS 64
/* Streams a process holds mapped at once. */
#define VEXLO_REAP_STREAMS 16

enum vexlo_reap_slot_state {
	VEXLO_SLOT_FREE,
	VEXLO_SLOT_WRITING,
	VEXLO_SLOT_READY,
	VEXLO_SLOT_COPYING,
};

enum vexlo_reap_stream_state {
	VEXLO_STREAM_EMPTY,
	VEXLO_STREAM_OFFERED,
	VEXLO_STREAM_BUSY,
	VEXLO_STREAM_MAPPED,
	VEXLO_STREAM_FAILED,
	VEXLO_STREAM_RETIRED,
};

struct vexlo_stream_file {
	uint64_t magic;
	uint64_t id;
	uint32_t header_bytes; /* the run's header, before the periodic table */
	uint8_t header[12];
	uint64_t period;       /* bytes after the header repeat with this period */
	uint64_t table_offset; /* from the start of the file */
	uint64_t table_bytes;  /* more than one period, so that any piece fits */
};

struct vexlo_reap_segment {
	uint64_t stream_id;
	uint64_t stream_offset;
	uint64_t length;
};

struct vexlo_reap_slot {
	uint32_t state;
	uint32_t segment_count;
	uint64_t urb_address;  /* the key: the usbdevfs_urb the reap hands back */
	uint64_t data_address; /* where the segments' bytes go, one after another */
	struct vexlo_reap_segment segments[VEXLO_REAP_SEGMENTS];
};

struct vexlo_reap_stream {
	uint32_t state;
	uint32_t unused;
	uint64_t id;
};

struct vexlo_reap_mailbox {
	/* Who made it: the emulator reads these back from mapped_at in the
	 * process it identified, so that a mailbox left by an earlier process
	 * with the same pid is never taken for this one's. */
	uint64_t magic;
	int64_t pid;
	uint64_t mapped_at;
	/* Bulk bytes of this process's reaps, by who copied them. */
	uint64_t client_copied_bytes;
	uint64_t emulator_written_bytes;
	struct vexlo_reap_stream streams[VEXLO_REAP_STREAMS];
	struct vexlo_reap_slot slots[VEXLO_REAP_SLOTS];
};

#endif

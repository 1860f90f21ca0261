/*
 * The client's half of a reap whose data the emulator left to it (see
 * vexlo_emu/reap_mailbox.h): this process's mailbox, the stream files the
 * emulator offers in it, and the copy of each reaped URB's segments from
 * those files into its buffer. Several threads may reap at once: a slot is
 * found by the URB's address and taken by moving its state.
 */

#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "usbfs_preload.h"
#include "vexlo_emu/reap_mailbox.h"

static pthread_mutex_t setup_lock = PTHREAD_MUTEX_INITIALIZER;
static int setup_done;
static struct vexlo_reap_mailbox *mailbox;
static char testbed[PATH_MAX];
/* By stream entry: the file's mapping while the entry is MAPPED. */
static const struct vexlo_stream_file *streams[VEXLO_REAP_STREAMS];
static size_t stream_sizes[VEXLO_REAP_STREAMS];

static uint32_t load_state(const uint32_t *state)
{
	return __atomic_load_n(state, __ATOMIC_ACQUIRE);
}

static void store_state(uint32_t *state, uint32_t value)
{
	__atomic_store_n(state, value, __ATOMIC_RELEASE);
}

static int move_state(uint32_t *state, uint32_t from, uint32_t to)
{
	return __atomic_compare_exchange_n(state, &from, to, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static struct vexlo_reap_mailbox *create_mailbox(void)
{
	const char *dir = getenv("UMOCKDEV_DIR");
	char path[PATH_MAX];
	char temporary[PATH_MAX];
	struct vexlo_reap_mailbox *made = MAP_FAILED;
	int fd;

	if (!dir || (size_t)snprintf(testbed, sizeof testbed, "%s", dir) >= sizeof testbed)
		return NULL;
	if ((size_t)snprintf(path, sizeof path, "%s/" VEXLO_REAP_DIR, testbed) >= sizeof path ||
	    (mkdir(path, 0700) != 0 && access(path, W_OK) != 0))
		return NULL;
	if ((size_t)snprintf(path, sizeof path, "%s/" VEXLO_REAP_DIR "/%ld", testbed, (long)getpid()) >= sizeof path ||
	    (size_t)snprintf(temporary, sizeof temporary, "%s.new", path) >= sizeof temporary)
		return NULL;
	fd = open(temporary, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return NULL;
	if (ftruncate(fd, sizeof *made) == 0)
		made = mmap(NULL, sizeof *made, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (made == MAP_FAILED) {
		unlink(temporary);
		return NULL;
	}
	made->magic = VEXLO_REAP_MAGIC;
	made->pid = getpid();
	made->mapped_at = (uintptr_t)made;
	/* The emulator finds it whole or not at all. */
	if (rename(temporary, path) != 0) {
		munmap(made, sizeof *made);
		unlink(temporary);
		return NULL;
	}
	return made;
}

/* A forked child is a process of its own: its reaps go to a mailbox of its
 * own, made at its first submission. */
static void forget_parent(void)
{
	int i;

	for (i = 0; i < VEXLO_REAP_STREAMS; ++i) {
		if (streams[i])
			munmap((void *)streams[i], stream_sizes[i]);
		streams[i] = NULL;
	}
	if (mailbox)
		munmap(mailbox, sizeof *mailbox);
	mailbox = NULL;
	setup_done = 0;
	pthread_mutex_init(&setup_lock, NULL);
}

void reap_copy_init(void)
{
	pthread_atfork(NULL, NULL, forget_parent);
}

void reap_copy_prepare(const void *next_ioctl)
{
	if (__atomic_load_n(&setup_done, __ATOMIC_ACQUIRE))
		return;
	pthread_mutex_lock(&setup_lock);
	if (!setup_done) {
		if (from_umockdev(next_ioctl))
			__atomic_store_n(&mailbox, create_mailbox(), __ATOMIC_RELEASE);
		__atomic_store_n(&setup_done, 1, __ATOMIC_RELEASE);
	}
	pthread_mutex_unlock(&setup_lock);
}

static const struct vexlo_stream_file *map_stream(uint64_t id, size_t *size)
{
	char path[PATH_MAX];
	struct stat info;
	const struct vexlo_stream_file *file;
	int fd;

	if ((size_t)snprintf(path, sizeof path, "%s/" VEXLO_STREAM_DIR "/%llu", testbed, (unsigned long long)id) >=
	    sizeof path)
		return NULL;
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return NULL;
	if (fstat(fd, &info) != 0 || (size_t)info.st_size < sizeof *file) {
		close(fd);
		return NULL;
	}
	file = mmap(NULL, info.st_size, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (file == MAP_FAILED)
		return NULL;
	*size = info.st_size;
	if (file->magic != VEXLO_STREAM_MAGIC || file->id != id || file->header_bytes > sizeof file->header ||
	    file->period == 0 || file->table_bytes <= file->period || file->table_offset > *size ||
	    file->table_bytes > *size - file->table_offset) {
		munmap((void *)file, *size);
		return NULL;
	}
	return file;
}

/* Maps the streams the emulator offers, unmaps those it has retired. */
static void tend_streams(struct vexlo_reap_mailbox *m)
{
	int i;

	for (i = 0; i < VEXLO_REAP_STREAMS; ++i) {
		uint32_t *state = &m->streams[i].state;
		const uint32_t now = load_state(state);

		if (now == VEXLO_STREAM_OFFERED && move_state(state, now, VEXLO_STREAM_BUSY)) {
			streams[i] = map_stream(m->streams[i].id, &stream_sizes[i]);
			store_state(state, streams[i] ? VEXLO_STREAM_MAPPED : VEXLO_STREAM_FAILED);
		} else if (now == VEXLO_STREAM_RETIRED && move_state(state, now, VEXLO_STREAM_BUSY)) {
			munmap((void *)streams[i], stream_sizes[i]);
			streams[i] = NULL;
			store_state(state, VEXLO_STREAM_EMPTY);
		}
	}
}

static const struct vexlo_stream_file *mapped_stream(struct vexlo_reap_mailbox *m, uint64_t id)
{
	int i;

	for (i = 0; i < VEXLO_REAP_STREAMS; ++i) {
		if (load_state(&m->streams[i].state) == VEXLO_STREAM_MAPPED && m->streams[i].id == id)
			return streams[i];
	}
	return NULL;
}

/* The stream's bytes [offset, offset + length): the header, then the
 * periodic table, a piece at a time. */
static void copy_stream(const struct vexlo_stream_file *file, uint64_t offset, uint8_t *out, uint64_t length)
{
	const uint8_t *table = (const uint8_t *)file + file->table_offset;
	const uint64_t span = file->table_bytes - file->period;
	uint64_t at;

	while (length > 0 && offset < file->header_bytes) {
		*out++ = file->header[offset++];
		--length;
	}
	if (length == 0)
		return;
	at = (offset - file->header_bytes) % file->period;
	while (length > 0) {
		const uint64_t n = length < span ? length : span;

		memcpy(out, table + at, n);
		out += n;
		at = (at + n) % file->period;
		length -= n;
	}
}

static void copy_slot(struct vexlo_reap_mailbox *m, const struct vexlo_reap_slot *slot)
{
	uint8_t *to = (uint8_t *)(uintptr_t)slot->data_address;
	const uint32_t count = slot->segment_count < VEXLO_REAP_SEGMENTS ? slot->segment_count : VEXLO_REAP_SEGMENTS;
	uint64_t copied = 0;
	uint32_t i;

	for (i = 0; i < count; ++i) {
		const struct vexlo_reap_segment *segment = &slot->segments[i];
		const struct vexlo_stream_file *file = mapped_stream(m, segment->stream_id);

		if (file) {
			copy_stream(file, segment->stream_offset, to, segment->length);
			copied += segment->length;
		}
		to += segment->length;
	}
	__atomic_add_fetch(&m->client_copied_bytes, copied, __ATOMIC_RELAXED);
}

void reap_copy_finish(const void *urb)
{
	struct vexlo_reap_mailbox *m = __atomic_load_n(&mailbox, __ATOMIC_ACQUIRE);
	const uint64_t key = (uintptr_t)urb;
	int i;

	if (!m || m->pid != getpid())
		return;
	tend_streams(m);
	for (i = 0; i < VEXLO_REAP_SLOTS; ++i) {
		struct vexlo_reap_slot *slot = &m->slots[i];

		if (load_state(&slot->state) != VEXLO_SLOT_READY ||
		    __atomic_load_n(&slot->urb_address, __ATOMIC_RELAXED) != key ||
		    !move_state(&slot->state, VEXLO_SLOT_READY, VEXLO_SLOT_COPYING))
			continue;
		/* Taken back and filled again between the look and the take: another's. */
		if (slot->urb_address != key) {
			store_state(&slot->state, VEXLO_SLOT_READY);
			continue;
		}
		copy_slot(m, slot);
		store_state(&slot->state, VEXLO_SLOT_FREE);
		return;
	}
}

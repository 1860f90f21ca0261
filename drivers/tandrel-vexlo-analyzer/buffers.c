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
static uint64_t buffer_span(uint64_t size)
{
	uint64_t unit;

	unit = size < HUGE_PAGE_SIZE ? (uint64_t)sysconf(_SC_PAGESIZE) :
		HUGE_PAGE_SIZE;

	return (size + unit - 1) / unit * unit;
}

static uint8_t *alloc_buffer(uint64_t size)
{
	uint8_t *map, *buf;
	uint64_t span, extra, head;

	span = buffer_span(size);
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

static void free_buffer(uint8_t *buf, uint64_t size)
{
	if (buf)
		munmap(buf, buffer_span(size));
}

/* The stream's: the buffer kept from an earlier transfer, or a new one. */
SR_PRIV uint8_t *vexlo_take_buffer(struct dev_context *devc)
{
	uint8_t *buf;

	if ((buf = g_async_queue_try_pop(devc->spare_buffers)))
		return buf;

	return alloc_buffer(devc->buffer_size);
}

/*
 * The feed's, or the stream's for a buffer that never reached the feed.
 * One buffer is kept for reuse, as many as a small capture needs. Large
 * buffers are mapped afresh (huge pages make that cheap) rather than held,
 * so that what a large capture cycles through never adds to what the
 * process holds at its peak.
 */
SR_PRIV void vexlo_give_buffer(struct dev_context *devc, uint8_t *buf)
{
	if (!buf)
		return;
	if (devc->buffer_size <= SPARE_BUFFER_MAX &&
			!g_async_queue_length(devc->spare_buffers))
		g_async_queue_push(devc->spare_buffers, buf);
	else
		free_buffer(buf, devc->buffer_size);
}

static void drop_spare_buffers(struct dev_context *devc)
{
	uint8_t *buf;

	while ((buf = g_async_queue_try_pop(devc->spare_buffers)))
		free_buffer(buf, devc->buffer_size);
}

/*
 * The start's, before any transfer: the buffers of this capture are size
 * bytes large; one of another size is never kept.
 */
SR_PRIV void vexlo_use_buffer_size(struct dev_context *devc, uint64_t size)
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
		devc->drain_buffer = alloc_buffer(DRAIN_LEN);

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
	free_buffer(devc->drain_buffer, DRAIN_LEN);
	devc->drain_buffer = NULL;
}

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

/*
 * What the tandrel-vexlo-analyzer driver offers a front end beyond
 * libsigrok's own interface. Installed beside libsigrok.h.
 */

#ifndef LIBSIGROK_TANDREL_VEXLO_H
#define LIBSIGROK_TANDREL_VEXLO_H

#include <stdint.h>
#include <libsigrok/libsigrok.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * What sr_dev_open returns when another program holds the analyzer's USB
 * interface, as one that is letting go of it may for a moment: a front end
 * may try again. No other failure to open returns it.
 */
#define SR_VEXLO_ERR_HELD SR_ERR_IO

/*
 * For a front end that keeps every sample it is fed: the next capture's
 * stream may be read straight into buf (len bytes), where its samples then
 * lie in order, so that packets come already in place and need no copy.
 * Packets that do not are fed as usual. buf must stay valid until that
 * capture's end packet, or until its start has returned a failure; NULL
 * takes back an offer that no start has taken up. Captures whose bytes are
 * not the samples themselves (fewer than 8 channels) leave it unused.
 * Returns SR_ERR_ARG for a device of another driver.
 */
SR_API int sr_vexlo_land_next_capture(const struct sr_dev_inst *sdi,
	void *buf, uint64_t len);

/*
 * The samples that the next triggered capture keeps before its trigger,
 * as a scope's horizontal position sets them; at most the capture's
 * sample limit. The trigger is armed only once they have been sampled.
 * Without this call a capture keeps its capture ratio's share. Returns
 * SR_ERR_ARG for a device of another driver.
 */
SR_API int sr_vexlo_pre_trigger_next_capture(const struct sr_dev_inst *sdi,
	uint64_t samples);

#ifdef __cplusplus
}
#endif

#endif

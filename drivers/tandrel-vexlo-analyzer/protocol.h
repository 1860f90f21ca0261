/*
 * This file is part of the libsigrok project.
 *
 * This program is free software: you can redistribute it and/or modify
 * it under the terms of the GNU General Public License as published by
 * the Free Software Foundation, either version 3 of the License, or
 * (at your option) any later version.
 */

#ifndef LIBSIGROK_HARDWARE_TANDREL_VEXLO_ANALYZER_PROTOCOL_H
#define LIBSIGROK_HARDWARE_TANDREL_VEXLO_ANALYZER_PROTOCOL_H

#include <glib.h>
#include <libsigrok/libsigrok.h>
#include "libsigrok-internal.h"
#include "vexlo_usb_ids.h"

#define LOG_PREFIX "tandrel-vexlo-analyzer"

#endif

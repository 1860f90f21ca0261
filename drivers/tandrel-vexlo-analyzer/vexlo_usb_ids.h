/*
 * USB identifiers of the Vexlo analyzers.
 *
 * Shared by the driver and by the analyzer emulator in tools/, so that the
 * two can never disagree on what a Vexlo looks like on the bus.
 */

#ifndef VEXLO_USB_IDS_H
#define VEXLO_USB_IDS_H

#define VEXLO_USB_VID		0x2f7e
#define VEXLO_LITE_USB_PID	0x0131
#define VEXLO_PRO_USB_PID	0x0132

#define VEXLO_MANUFACTURER	"Tandrel"
#define VEXLO_LITE_PRODUCT	"Vexlo Lite"
#define VEXLO_PRO_PRODUCT	"VexloPro"

/* Both models stream samples on this bulk-IN endpoint of interface 0. */
#define VEXLO_BULK_IN_EP	0x81
#define VEXLO_USB_INTERFACE	0

#endif

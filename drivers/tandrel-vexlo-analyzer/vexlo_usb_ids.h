/*
 * USB identifiers and wire constants of the Vexlo analyzers.
 *
 * Shared by the driver and by the analyzer emulator in tools/, so that the
 * two can never disagree on what a Vexlo looks like on the bus. Plain
 * preprocessor constants only: this header includes nothing.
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

/*
 * Vendor control requests: every transfer carries 4 data bytes, wValue is
 * the register address, wIndex is 0.
 */
#define VEXLO_CTRL_XFER_LEN	4
#define VEXLO_CTRL_TIMEOUT_MS	500
#define VEXLO_REQ_READ		0x00	/* bmRequestType 0xC0 */
#define VEXLO_REQ_PRO_WRITE	0x01	/* bmRequestType 0x40 */
#define VEXLO_REQ_LITE_RUN	0xB1	/* bmRequestType 0x40, address 0 */

/* VexloPro registers. */
#define REG_CTRL		4
#define REG_AUX_HDR		12
#define REG_AUX_DATA		16

/* Words written to REG_CTRL; a reset is RESET followed by STOP. */
#define VEXLO_CTRL_STOP		0
#define VEXLO_CTRL_RUN		1
#define VEXLO_CTRL_RESET	2

/* Aux header word as read back: ready flag and block length in bytes. */
#define VEXLO_AUX_HDR_READY	(1u << 16)
#define VEXLO_AUX_HDR_LEN_SHIFT	9
#define VEXLO_AUX_HDR_LEN_MASK	0x7f

/* Aux block ids, written to REG_AUX_HDR to select a block. */
#define AUX_CHANNEL		1
#define AUX_SAMPLERATE		2
#define AUX_VREF		3
#define AUX_TEST_MODE		5

/* Test modes of the AUX_TEST_MODE block. */
#define VEXLO_TEST_MODE_NORMAL		0
#define VEXLO_TEST_MODE_USB_TEST	1
#define VEXLO_TEST_MODE_EMULATION	2

/* Bytes of stream header in front of the first sample of a capture. */
#define VEXLO_STREAM_HEADER_LEN	4

#endif

/* Inside the library vexlo-emu preloads (see usbfs_preload.c). */

#ifndef VEXLO_USBFS_PRELOAD_H
#define VEXLO_USBFS_PRELOAD_H

/* Whether code lies in umockdev's preload library. */
int from_umockdev(const void *code);

void reap_copy_init(void);
/* Before a URB submission passes on to next_ioctl: makes this process's
 * mailbox once, when next_ioctl is umockdev's, which brings the emulator's
 * answers back here. */
void reap_copy_prepare(const void *next_ioctl);
/* After a reap handed urb back: copies its data if the emulator left it to
 * this process. */
void reap_copy_finish(const void *urb);

#endif

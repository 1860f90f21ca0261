/*
 * Preloaded just before umockdev's library into the programs that vexlo-emu
 * runs, so that a usbfs request costs the program what it costs with a
 * kernel, no more and no less:
 *
 * - umockdev's preload ends every ioctl it passes to the emulator with
 *   usleep(0), only so that another thread may take the socket lock it has
 *   just released. Under Linux's default timer slack that sleep lasts about
 *   50 us, a cost no kernel has. Here that one call yields the processor
 *   instead; every other usleep() is left to the C library.
 * - A reaped bulk URB's data is copied into its buffer by the thread that
 *   reaps it, before the reap returns, as the kernel's copy_to_user does, and
 *   not by the emulator's process (reap_copy.c).
 *
 * It is loaded into every program on the way, shells included: plain C with
 * no runtime of its own, and whatever it cannot do leaves the request as
 * umockdev answers it.
 */

#define _GNU_SOURCE
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "usbfs_preload.h"

#define EXPORTED __attribute__((visibility("default")))

int from_umockdev(const void *code)
{
	Dl_info info;

	return dladdr(code, &info) && info.dli_fname && strstr(info.dli_fname, "libumockdev-preload");
}

typedef int (*ioctl_function)(int, unsigned long, ...);

static int (*libc_usleep)(useconds_t);
static ioctl_function next_ioctl;

__attribute__((constructor)) static void find_next(void)
{
	libc_usleep = (int (*)(useconds_t))dlsym(RTLD_NEXT, "usleep");
	next_ioctl = (ioctl_function)dlsym(RTLD_NEXT, "ioctl");
	reap_copy_init();
}

EXPORTED int usleep(useconds_t usec)
{
	if (usec == 0 && from_umockdev(__builtin_return_address(0)))
		return sched_yield();
	return libc_usleep(usec);
}

EXPORTED int ioctl(int fd, unsigned long request, ...)
{
	va_list args;
	void *arg;
	int result;

	va_start(args, request);
	arg = va_arg(args, void *);
	va_end(args);
	/* Another library's constructor may come before this one's. */
	if (!next_ioctl)
		next_ioctl = (ioctl_function)dlsym(RTLD_NEXT, "ioctl");
	if (!next_ioctl)
		return syscall(SYS_ioctl, fd, request, arg);
	if (request == USBDEVFS_SUBMITURB)
		reap_copy_prepare((const void *)next_ioctl);
	result = next_ioctl(fd, request, arg);
	if (result == 0 && request == USBDEVFS_REAPURBNDELAY) {
		const int saved = errno;

		reap_copy_finish(*(void **)arg);
		errno = saved;
	}
	return result;
}

/*
 * Preloaded beside umockdev's library into the programs that vexlo-emu runs,
 * so that a usbfs request costs them what it costs with a kernel.
 *
 * umockdev's preload ends every ioctl it passes to the emulator with
 * usleep(0), only so that another thread may take the socket lock it has
 * just released. Under Linux's default timer slack that sleep lasts about
 * 50 us, and a usbfs request pays it on top of its round trip to the
 * emulator: a cost no kernel has, which would count against the program
 * under test. Here that one call yields the processor instead; every other
 * usleep() is left to the C library.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

static int called_from_umockdev(const void *caller)
{
	Dl_info info;

	return dladdr(caller, &info) && info.dli_fname &&
	       strstr(info.dli_fname, "libumockdev-preload");
}

static int (*libc_usleep)(useconds_t);

__attribute__((constructor)) static void find_libc_usleep(void)
{
	libc_usleep = (int (*)(useconds_t))dlsym(RTLD_NEXT, "usleep");
}

int usleep(useconds_t usec)
{
	if (usec == 0 && called_from_umockdev(__builtin_return_address(0)))
		return sched_yield();
	return libc_usleep(usec);
}

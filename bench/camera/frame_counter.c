/* Counts the frames a program dequeues from V4L2 capture nodes: loaded with LD_PRELOAD ahead of
 * the device (or its emulator), it writes "<frames> <seconds since the first>" to the file named
 * by QUIREL_FRAME_COUNT after every frame. For benchmarks only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/videodev2.h>
#include <sys/ioctl.h>

static int (*next_ioctl)(int, unsigned long, ...);
static atomic_long frames;
static double first;
static int out_fd = -2;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void record(void)
{
    const long n = atomic_fetch_add(&frames, 1) + 1;
    const double t = now();
    if (n == 1)
        first = t;
    if (out_fd == -2) {
        const char *path = getenv("QUIREL_FRAME_COUNT");
        out_fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    }
    if (out_fd < 0)
        return;
    char line[64];
    const int len = snprintf(line, sizeof line, "%ld %.6f          \n", n, t - first);
    if (pwrite(out_fd, line, (size_t)len, 0) < 0)
        return;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (next_ioctl == NULL)
        next_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    const int ret = next_ioctl(fd, request, arg);
    if (ret == 0 && request == VIDIOC_DQBUF)
        record();
    return ret;
}

/*
 * Repeats an ioctl for as long as a signal interrupts it.
 */
#include "xioctl.h"

#include <cerrno>

#include <sys/ioctl.h>

int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

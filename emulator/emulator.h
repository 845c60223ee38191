// The emulated device side: a media graph with its /dev nodes, sysfs and device-tree files.
// Called from the libc entry points of interpose.cpp. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <vector>

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace emu {

// The C library's own entry points, for everything that is not an emulated device.
struct Real {
    int (*open)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*close)(int);
    int (*ioctl)(int, unsigned long, ...);
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    FILE *(*fopen)(const char *, const char *);
    DIR *(*opendir)(const char *);
    struct dirent *(*readdir)(DIR *);
    int (*closedir)(DIR *);
    int (*dirfd)(DIR *);
    void (*rewinddir)(DIR *);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*fcntl)(int, int, ...);
    int (*stat)(const char *, struct stat *);
    int (*fstat)(int, struct stat *);
    int (*lstat)(const char *, struct stat *);
    int (*fstatat)(int, const char *, struct stat *, int);
    ssize_t (*readlink)(const char *, char *, size_t);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    int (*poll)(struct pollfd *, nfds_t, int);
    int (*select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
};
const Real &real();

// -1 with errno for an emulated path that cannot be opened; `handled` false for other paths.
int open_path(const char *path, int flags, bool *handled);
// A read-only stream over an emulated sysfs or device-tree file, else nullptr and `handled` false.
FILE *fopen_path(const char *path, const char *mode, bool *handled);

// A character device's status for an emulated /dev node (by path or by open descriptor).
int stat_path(const char *path, struct stat *st, bool *handled);
int stat_fd(int fd, struct stat *st);
// The sysfs link /sys/dev/char/MAJOR:MINOR of an emulated node, else `handled` false.
ssize_t readlink_path(const char *path, char *buf, size_t size, bool *handled);

bool owns_fd(int fd);
// Whether a control event waits on an emulated descriptor.
bool has_event(int fd);
// Whether polling the descriptor for frames reports an error: a video node that is not streaming
// has nothing to wait for, and the kernel says so at once instead of blocking.
bool poll_error(int fd);
// Whether the path is the sysfs directory /sys/dev/char/MAJOR:MINOR of an emulated node.
bool sysfs_device_dir(const char *path);
int ioctl_fd(int fd, unsigned long request, void *arg);
void *mmap_fd(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
// Before the real close: the node forgets the descriptor (and stops streaming on the last one).
void closing_fd(int fd);
void duplicated_fd(int oldfd, int newfd);

// Names the emulated /dev holds, and whether a real /dev entry is hidden behind them.
std::vector<std::string> dev_names();
bool hides_dev_name(const char *name);
// Directory listings in progress keep the graph from being rebuilt under them.
void dir_opened();
void dir_closed();

} // namespace emu

// The emulated device side: a media graph with its /dev nodes, sysfs and device-tree files.
// Called from the libc entry points of interpose.cpp. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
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
};
const Real &real();

// -1 with errno for an emulated path that cannot be opened; `handled` false for other paths.
int open_path(const char *path, int flags, bool *handled);
// A read-only stream over an emulated sysfs or device-tree file, else nullptr and `handled` false.
FILE *fopen_path(const char *path, const char *mode, bool *handled);

bool owns_fd(int fd);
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

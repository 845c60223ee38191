// Creating files at fixed paths in world-writable directories (/tmp) without following a link
// another local user may have planted there. Reentrant.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

// Opens `path` for writing as fopen(path, mode) does ("w", "wb", "w+"), creating or truncating
// it, but never through a symbolic link at its last component. Null, with errno set, when not.
inline FILE *fopen_no_follow(const char *path, const char *mode)
{
    const int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY;
    const int fd = open(path, access | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

// Whether `dir` is a real directory (not a link to one) owned by this process's user or by root:
// one nobody else can have prepared for us.
inline bool own_directory(const char *dir)
{
    struct stat st {
    };
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == geteuid() || st.st_uid == 0);
}

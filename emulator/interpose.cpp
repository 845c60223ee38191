// The C library entry points the camera code uses, answered for emulated devices and passed
// on to the real library for everything else.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "emulator.h"

// Fortified entry points, declared by the C library only when fortification is on.
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
}

namespace emu {

namespace {

template <typename T> T next_symbol(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

// Calls made by the emulator itself (and by the libraries it uses) reach the real library.
thread_local int depth = 0;

struct Inside {
    Inside() { ++depth; }
    ~Inside() { --depth; }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
};

// A listing of /dev: the emulated nodes first, then the real entries they do not shadow.
struct FakeDir {
    DIR *real_dir;
    std::vector<std::string> names;
    size_t next = 0;
    dirent entry{};
};

std::mutex dirs_mutex;
std::set<void *> fake_dirs;

FakeDir *as_fake(DIR *dir)
{
    std::scoped_lock lock(dirs_mutex);
    return fake_dirs.count(dir) ? reinterpret_cast<FakeDir *>(dir) : nullptr;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int open_common(const char *path, int flags, mode_t mode)
{
    if (depth == 0) {
        Inside in;
        bool handled = false;
        const int fd = open_path(path, flags, &handled);
        if (handled)
            return fd;
    }
    return real().open(path, flags, mode);
}

static_assert(sizeof(dirent) == sizeof(dirent64), "one entry layout serves both readdirs");

} // namespace

const Real &real()
{
    static const Real r{
        next_symbol<decltype(Real::open)>("open"),
        next_symbol<decltype(Real::openat)>("openat"),
        next_symbol<decltype(Real::close)>("close"),
        next_symbol<decltype(Real::ioctl)>("ioctl"),
        next_symbol<decltype(Real::mmap)>("mmap"),
        next_symbol<decltype(Real::fopen)>("fopen"),
        next_symbol<decltype(Real::opendir)>("opendir"),
        next_symbol<decltype(Real::readdir)>("readdir"),
        next_symbol<decltype(Real::closedir)>("closedir"),
        next_symbol<decltype(Real::dirfd)>("dirfd"),
        next_symbol<decltype(Real::rewinddir)>("rewinddir"),
        next_symbol<decltype(Real::dup)>("dup"),
        next_symbol<decltype(Real::dup2)>("dup2"),
        next_symbol<decltype(Real::dup3)>("dup3"),
        next_symbol<decltype(Real::fcntl)>("fcntl"),
    };
    return r;
}

} // namespace emu

using emu::real;

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = emu::mode_arg(flags, ap);
    va_end(ap);
    return emu::open_common(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = emu::mode_arg(flags, ap);
    va_end(ap);
    return emu::open_common(path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return emu::open_common(path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return emu::open_common(path, flags, 0);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = emu::mode_arg(flags, ap);
    va_end(ap);
    if (path[0] == '/')
        return emu::open_common(path, flags, mode);
    return real().openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = emu::mode_arg(flags, ap);
    va_end(ap);
    if (path[0] == '/')
        return emu::open_common(path, flags, mode);
    return real().openat(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    if (path[0] == '/')
        return emu::open_common(path, flags, 0);
    return real().openat(dirfd, path, flags, 0);
}

FILE *fopen(const char *path, const char *mode)
{
    if (emu::depth == 0) {
        emu::Inside in;
        bool handled = false;
        FILE *f = emu::fopen_path(path, mode, &handled);
        if (handled)
            return f;
    }
    return real().fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    return fopen(path, mode);
}

int close(int fd)
{
    if (emu::depth == 0) {
        emu::Inside in;
        emu::closing_fd(fd);
    }
    return real().close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (emu::depth == 0) {
        emu::Inside in;
        if (emu::owns_fd(fd))
            return emu::ioctl_fd(fd, request, arg);
    }
    return real().ioctl(fd, request, arg);
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (emu::depth == 0 && fd >= 0) {
        emu::Inside in;
        if (emu::owns_fd(fd))
            return emu::mmap_fd(addr, length, prot, flags, fd, offset);
    }
    return real().mmap(addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int dup(int oldfd)
{
    const int fd = real().dup(oldfd);
    if (emu::depth == 0 && fd >= 0) {
        emu::Inside in;
        emu::duplicated_fd(oldfd, fd);
    }
    return fd;
}

int dup2(int oldfd, int newfd)
{
    if (emu::depth == 0 && oldfd != newfd) {
        emu::Inside in;
        emu::closing_fd(newfd);
    }
    const int fd = real().dup2(oldfd, newfd);
    if (emu::depth == 0 && fd >= 0 && oldfd != newfd) {
        emu::Inside in;
        emu::duplicated_fd(oldfd, fd);
    }
    return fd;
}

int dup3(int oldfd, int newfd, int flags)
{
    if (emu::depth == 0 && oldfd != newfd) {
        emu::Inside in;
        emu::closing_fd(newfd);
    }
    const int fd = real().dup3(oldfd, newfd, flags);
    if (emu::depth == 0 && fd >= 0) {
        emu::Inside in;
        emu::duplicated_fd(oldfd, fd);
    }
    return fd;
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    // Every command that takes an argument takes an int or a pointer; both fit a long.
    const long arg = va_arg(ap, long);
    va_end(ap);
    const int r = real().fcntl(fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0 && emu::depth == 0) {
        emu::Inside in;
        emu::duplicated_fd(fd, r);
    }
    return r;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    return fcntl(fd, cmd, arg);
}

DIR *opendir(const char *name)
{
    if (emu::depth != 0 || (strcmp(name, "/dev") != 0 && strcmp(name, "/dev/") != 0))
        return real().opendir(name);
    emu::Inside in;
    DIR *real_dir = real().opendir(name);
    auto *fake = new emu::FakeDir{real_dir, emu::dev_names()};
    {
        std::scoped_lock lock(emu::dirs_mutex);
        emu::fake_dirs.insert(fake);
    }
    emu::dir_opened();
    return reinterpret_cast<DIR *>(fake);
}

struct dirent *readdir(DIR *dir)
{
    emu::FakeDir *fake = emu::as_fake(dir);
    if (fake == nullptr)
        return real().readdir(dir);
    if (fake->next < fake->names.size()) {
        const std::string &name = fake->names[fake->next++];
        fake->entry = {};
        fake->entry.d_ino = fake->next;
        fake->entry.d_type = DT_CHR;
        fake->entry.d_reclen = sizeof fake->entry;
        snprintf(fake->entry.d_name, sizeof fake->entry.d_name, "%s", name.c_str());
        return &fake->entry;
    }
    while (fake->real_dir != nullptr) {
        struct dirent *entry = real().readdir(fake->real_dir);
        if (entry == nullptr || !emu::hides_dev_name(entry->d_name))
            return entry;
    }
    return nullptr;
}

struct dirent64 *readdir64(DIR *dir)
{
    return reinterpret_cast<struct dirent64 *>(readdir(dir));
}

int closedir(DIR *dir)
{
    emu::FakeDir *fake = emu::as_fake(dir);
    if (fake == nullptr)
        return real().closedir(dir);
    {
        std::scoped_lock lock(emu::dirs_mutex);
        emu::fake_dirs.erase(fake);
    }
    const int r = fake->real_dir != nullptr ? real().closedir(fake->real_dir) : 0;
    delete fake;
    emu::Inside in;
    emu::dir_closed();
    return r;
}

int dirfd(DIR *dir)
{
    emu::FakeDir *fake = emu::as_fake(dir);
    if (fake == nullptr)
        return real().dirfd(dir);
    if (fake->real_dir == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return real().dirfd(fake->real_dir);
}

void rewinddir(DIR *dir)
{
    emu::FakeDir *fake = emu::as_fake(dir);
    if (fake == nullptr) {
        real().rewinddir(dir);
        return;
    }
    fake->next = 0;
    if (fake->real_dir != nullptr)
        real().rewinddir(fake->real_dir);
}

} // extern "C"

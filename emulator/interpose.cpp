// The C library entry points the camera code uses, answered for emulated devices and passed
// on to the real library for everything else.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "emulator.h"

// Fortified entry points, declared by the C library only when fortification is on.
extern "C" {
// Defines functions under the C library's own names, so that calls from the program arrive here
// first. Each wrapper asks the emulator whether the path or descriptor is its own, and otherwise
// calls the next definition of the function through the table in real(). A depth count per thread,
// raised by Inside, marks calls made while the emulator is at work and sends them straight to the
// real library, which prevents endless recursion. Directory listings are objects of their own,
// handed out as DIR pointers and recognised by their address.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
}

namespace emu {

namespace {

// RTLD_NEXT searches the libraries after the one holding this code, so it finds the C library's
// function; a plain lookup by name could return the wrapper itself.
template <typename T> T next_symbol(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

// Calls made by the emulator itself (and by the libraries it uses) reach the real library.
thread_local int depth = 0;

// Raises the depth for the length of a scope, so that an early return lowers it again. It is a
// count and not a flag because scopes can nest: the inner one's end must not reopen the emulator
// for the outer one. A copy would lower the depth twice, so copying is ruled out.
struct Inside {
    Inside() { ++depth; }
    ~Inside() { --depth; }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
};

// A listing of /dev: the emulated nodes first, then the real entries they do not shadow.
struct FakeDir {
    // Null for the listing of an emulated sysfs directory, and also when the real /dev could not
    // be opened; the listing then consists of `names` alone.
    DIR *real_dir;
    std::vector<std::string> names;
    size_t next = 0;
    // readdir returns a pointer to this entry, so each emulated entry overwrites the one before it
    // in the same listing.
    dirent entry{};
    bool dev = false; // a /dev listing, which keeps the graph from being rebuilt
};

std::mutex dirs_mutex;
// The addresses of all open FakeDirs. A caller holds them as DIR pointers, and this set is what
// tells them from real ones, so an entry must exist for as long as the caller may use the pointer.
// Guarded by dirs_mutex.
std::set<void *> fake_dirs;

// Compares the address only and never looks into the object, so it can be asked about a real DIR
// as well.
FakeDir *as_fake(DIR *dir)
{
    std::scoped_lock lock(dirs_mutex);
    return fake_dirs.count(dir) ? reinterpret_cast<FakeDir *>(dir) : nullptr;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// `handled` is separate from the result because a failure can be the emulator's answer too: a -1
// for an emulated path must reach the caller and not lead to a second try with the real library.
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

// stat and lstat alike: an emulated node answers for itself, any other path goes to `fallback`.
int stat_common(const char *path, struct stat *st, int (*fallback)(const char *, struct stat *))
{
    if (depth == 0) {
        Inside in;
        bool handled = false;
        const int r = stat_path(path, st, &handled);
        if (handled)
            return r;
    }
    return fallback(path, st);
}

// The 64-bit variants below only cast their pointers and call the plain functions. Where the sizes
// differ, that would corrupt the caller's structure, so the build stops here instead.
static_assert(sizeof(dirent) == sizeof(dirent64), "one entry layout serves both readdirs");
static_assert(sizeof(struct stat) == sizeof(struct stat64), "one status layout serves both");

} // namespace

const Real &real()
{
    // Filled on first use, which C++ makes safe between threads, so it works even for calls that
    // come before main. The entries are matched to the fields of Real by position: swapping two of
    // the same type, such as stat and lstat, would compile and call the wrong function.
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
        next_symbol<decltype(Real::stat)>("stat"),
        next_symbol<decltype(Real::fstat)>("fstat"),
        next_symbol<decltype(Real::lstat)>("lstat"),
        next_symbol<decltype(Real::fstatat)>("fstatat"),
        next_symbol<decltype(Real::readlink)>("readlink"),
        next_symbol<decltype(Real::read)>("read"),
        next_symbol<decltype(Real::write)>("write"),
        next_symbol<decltype(Real::poll)>("poll"),
        next_symbol<decltype(Real::select)>("select"),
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
    // An absolute path makes dirfd irrelevant, so it can take the same way as open. A relative
    // path goes to the real library.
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
    // As in open_common, a null stream is a valid answer when `handled` is set.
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
    // The emulator hears of the close before it happens. Afterwards the kernel could give the same
    // number to another thread at once, while the emulator still tied it to the old file. It is
    // told of every descriptor, emulated or not.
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
    // The argument is fetched as a pointer whatever the request, and passed on unchanged.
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
    // Anonymous mappings usually come with fd -1 and skip the emulator altogether.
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
    // Emulated descriptors are duplicated by the kernel like any others. Only then is the new
    // number known, and the emulator can tie it to the same open file.
    const int fd = real().dup(oldfd);
    if (emu::depth == 0 && fd >= 0) {
        emu::Inside in;
        emu::duplicated_fd(oldfd, fd);
    }
    return fd;
}

int dup2(int oldfd, int newfd)
{
    // dup2 closes newfd silently, without a call to close, so the emulator has to be told here.
    // With equal numbers dup2 changes nothing, and treating that as a close would drop a file
    // still in use.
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
    // Needs no test for equal numbers, unlike dup2: dup3 fails with EINVAL for them, so fd is
    // negative.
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
    // These two commands are a further way to duplicate a descriptor, with the new number as their
    // result. The result of any other command is not a new descriptor and passes through.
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

// Tools find device nodes by their status (a character device and its number) and by the
// sysfs link of that number.
int stat(const char *path, struct stat *st)
{
    return emu::stat_common(path, st, real().stat);
}

int lstat(const char *path, struct stat *st)
{
    return emu::stat_common(path, st, real().lstat);
}

int fstat(int fd, struct stat *st)
{
    if (emu::depth == 0) {
        emu::Inside in;
        if (emu::owns_fd(fd))
            return emu::stat_fd(fd, st);
    }
    return real().fstat(fd, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    if (emu::depth == 0 && path[0] == '/') {
        emu::Inside in;
        bool handled = false;
        const int r = emu::stat_path(path, st, &handled);
        if (handled)
            return r;
    }
    // An empty path with AT_EMPTY_PATH asks about dirfd itself, which may be an emulated
    // descriptor, so the question goes to the fstat above. Without the flag, an empty path is left
    // to the real call.
    if (emu::depth == 0 && path[0] == '\0' && (flags & AT_EMPTY_PATH))
        return fstat(dirfd, st);
    return real().fstatat(dirfd, path, st, flags);
}

// The cast relies on the equal sizes asserted above. Going through stat keeps the emulated answer
// in one place for both variants.
int stat64(const char *path, struct stat64 *st)
{
    return stat(path, reinterpret_cast<struct stat *>(st));
}

int lstat64(const char *path, struct stat64 *st)
{
    return lstat(path, reinterpret_cast<struct stat *>(st));
}

int fstat64(int fd, struct stat64 *st)
{
    return fstat(fd, reinterpret_cast<struct stat *>(st));
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
}

ssize_t readlink(const char *path, char *buf, size_t size)
{
    if (emu::depth == 0) {
        emu::Inside in;
        bool handled = false;
        // The emulator gets the caller's size and fills the buffer itself; its result is returned
        // as it is, without a terminating NUL being added here.
        const ssize_t r = emu::readlink_path(path, buf, size, &handled);
        if (handled)
            return r;
    }
    return real().readlink(path, buf, size);
}

// The emulated nodes have no read or write interface, as the kernel's capture nodes without
// the read/write capability.
ssize_t read(int fd, void *buf, size_t count)
{
    if (emu::depth == 0) {
        emu::Inside in;
        if (emu::owns_fd(fd)) {
            errno = EINVAL;
            return -1;
        }
    }
    return real().read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (emu::depth == 0) {
        emu::Inside in;
        if (emu::owns_fd(fd)) {
            errno = EINVAL;
            return -1;
        }
    }
    return real().write(fd, buf, count);
}

// Pending control events make a descriptor ready for "priority data", as the kernel's do; a video
// node asked for frames while it is not streaming reports an error at once.
int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    bool ready_now = false;
    if (emu::depth == 0) {
        emu::Inside in;
        // One hit is enough to know that the call must not wait; the loop after the real poll
        // looks at every descriptor again.
        for (nfds_t i = 0; i < n && !ready_now; ++i)
            ready_now = ((fds[i].events & POLLPRI) && emu::has_event(fds[i].fd)) ||
                        ((fds[i].events & POLLIN) && emu::poll_error(fds[i].fd));
    }
    if (!ready_now)
        return real().poll(fds, n, timeout);
    // The kernel knows nothing of emulated events, so waiting for it could block although
    // something is ready. It is asked with a timeout of 0, and first, because it overwrites all
    // revents to which the emulated bits are then added.
    if (real().poll(fds, n, 0) < 0)
        return -1;
    emu::Inside in;
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if ((fds[i].events & POLLPRI) && emu::has_event(fds[i].fd))
            fds[i].revents |= POLLPRI;
        if ((fds[i].events & POLLIN) && emu::poll_error(fds[i].fd))
            fds[i].revents |= POLLERR;
        // Counted afresh, since the real result misses descriptors that only the emulator finds
        // ready. With one descriptor ready in the kernel and another with a pending event, the
        // real poll returns 1 and this gives 2; one that is ready for both reasons counts once.
        ready += fds[i].revents != 0;
    }
    return ready;
}

// select() shows a poll error as a descriptor ready to be read, as the kernel's does.
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout)
{
    // The findings are kept in sets of their own because the real select overwrites the caller's.
    fd_set pri, err;
    FD_ZERO(&pri);
    FD_ZERO(&err);
    bool ready_now = false;
    if (emu::depth == 0) {
        emu::Inside in;
        for (int fd = 0; fd < nfds; ++fd) {
            if (exceptfds != nullptr && FD_ISSET(fd, exceptfds) && emu::has_event(fd)) {
                FD_SET(fd, &pri);
                ready_now = true;
            }
            if (readfds != nullptr && FD_ISSET(fd, readfds) && emu::poll_error(fd)) {
                FD_SET(fd, &err);
                ready_now = true;
            }
        }
    }
    if (!ready_now)
        return real().select(nfds, readfds, writefds, exceptfds, timeout);
    // Polls without waiting, as something is ready already. The separate variable leaves the
    // caller's timeout alone, which Linux would otherwise update.
    timeval now{0, 0};
    int ready = real().select(nfds, readfds, writefds, exceptfds, &now);
    if (ready < 0)
        return ready;
    for (int fd = 0; fd < nfds; ++fd) {
        // A bit that the real select has set is already in its count, so only a newly set one adds
        // to it. The caller's set cannot be null here, as a bit enters `pri` only if exceptfds was
        // given; the same holds for `err` and readfds.
        if (FD_ISSET(fd, &pri) && !FD_ISSET(fd, exceptfds)) {
            FD_SET(fd, exceptfds);
            ++ready;
        }
        if (FD_ISSET(fd, &err) && !FD_ISSET(fd, readfds)) {
            FD_SET(fd, readfds);
            ++ready;
        }
    }
    return ready;
}

DIR *opendir(const char *name)
{
    if (emu::depth == 0 && strncmp(name, "/sys/dev/char/", 14) == 0) {
        emu::Inside in;
        // The sysfs directory of an emulated node exists, with its uevent file.
        if (emu::sysfs_device_dir(name)) {
            // `dev` stays false, so this listing does not hold the graph in place and closedir
            // skips dir_closed for it.
            auto *fake = new emu::FakeDir{nullptr, {"dev", "uevent"}};
            std::scoped_lock lock(emu::dirs_mutex);
            emu::fake_dirs.insert(fake);
            return reinterpret_cast<DIR *>(fake);
        }
    }
    if (emu::depth != 0 || (strcmp(name, "/dev") != 0 && strcmp(name, "/dev/") != 0))
        return real().opendir(name);
    emu::Inside in;
    // A failure is not passed on: the listing then shows the emulated nodes only. The names are
    // taken once, at opening, and stay the same until the listing is closed.
    DIR *real_dir = real().opendir(name);
    auto *fake = new emu::FakeDir{real_dir, emu::dev_names(), 0, {}, true};
    {
        std::scoped_lock lock(emu::dirs_mutex);
        emu::fake_dirs.insert(fake);
    }
    // Paired with dir_closed in closedir. A missing partner would leave the listing counted as
    // open.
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
        // `next` has already moved on, so the inode numbers start at 1 and none is 0.
        fake->entry.d_ino = fake->next;
        fake->entry.d_type = DT_CHR;
        fake->entry.d_reclen = sizeof fake->entry;
        snprintf(fake->entry.d_name, sizeof fake->entry.d_name, "%s", name.c_str());
        return &fake->entry;
    }
    // Reached when the emulated names are used up. Real entries that the emulator hides are
    // skipped, so no name appears twice; the null at the real end also ends the whole listing.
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
        // The address leaves the set before the object is freed. In the other order, a real DIR
        // allocated at the same address by another thread could be taken for a fake one.
        std::scoped_lock lock(emu::dirs_mutex);
        emu::fake_dirs.erase(fake);
    }
    const int r = fake->real_dir != nullptr ? real().closedir(fake->real_dir) : 0;
    // Saved because the object is gone by the time the emulator is told.
    const bool dev = fake->dev;
    delete fake;
    emu::Inside in;
    if (dev)
        emu::dir_closed();
    return r;
}

int dirfd(DIR *dir)
{
    emu::FakeDir *fake = emu::as_fake(dir);
    if (fake == nullptr)
        return real().dirfd(dir);
    // Such a listing has no descriptor behind it; EINVAL is what dirfd reports for a stream
    // without one.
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
    // Both halves must restart, or a second pass would miss the real entries. The names are those
    // collected by opendir and are not fetched again.
    fake->next = 0;
    if (fake->real_dir != nullptr)
        real().rewinddir(fake->real_dir);
}

} // extern "C"

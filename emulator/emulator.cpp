// The emulated device files: opening the /dev nodes, their requests and mappings, and the
// sysfs and device-tree files that describe them.
#include "emulator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "model.h"

namespace emu {

namespace {

constexpr unsigned long control_requests[] = {
    VIDIOC_QUERY_EXT_CTRL, VIDIOC_QUERYCTRL,   VIDIOC_QUERYMENU,   VIDIOC_G_CTRL,
    VIDIOC_S_CTRL,         VIDIOC_G_EXT_CTRLS, VIDIOC_S_EXT_CTRLS, VIDIOC_TRY_EXT_CTRLS,
};
constexpr unsigned long media_requests[] = {
    MEDIA_IOC_DEVICE_INFO, MEDIA_IOC_G_TOPOLOGY, MEDIA_IOC_ENUM_ENTITIES,
    MEDIA_IOC_ENUM_LINKS,  MEDIA_IOC_SETUP_LINK,
};
constexpr unsigned long subdev_requests[] = {
    VIDIOC_SUBDEV_QUERYCAP,
    VIDIOC_SUBDEV_ENUM_MBUS_CODE,
    VIDIOC_SUBDEV_ENUM_FRAME_SIZE,
    VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL,
    VIDIOC_SUBDEV_G_FMT,
    VIDIOC_SUBDEV_S_FMT,
    VIDIOC_SUBDEV_G_FRAME_INTERVAL,
    VIDIOC_SUBDEV_S_FRAME_INTERVAL,
};
constexpr unsigned long video_requests[] = {
    VIDIOC_QUERYCAP,
    VIDIOC_ENUM_FMT,
    VIDIOC_ENUM_FRAMESIZES,
    VIDIOC_ENUM_FRAMEINTERVALS,
    VIDIOC_G_FMT,
    VIDIOC_S_FMT,
    VIDIOC_TRY_FMT,
    VIDIOC_ENUMINPUT,
    VIDIOC_G_INPUT,
    VIDIOC_S_INPUT,
    VIDIOC_G_PRIORITY,
    VIDIOC_S_PRIORITY,
    VIDIOC_REQBUFS,
    VIDIOC_QUERYBUF,
    VIDIOC_QBUF,
    VIDIOC_DQBUF,
    VIDIOC_EXPBUF,
    VIDIOC_STREAMON,
    VIDIOC_STREAMOFF,
    VIDIOC_G_PARM,
    VIDIOC_S_PARM,
};

// Compares whole request codes, which carry the direction and the record size as well as the
// number, so a request with the right number but another record size is not found.
template <size_t N> bool in(const unsigned long (&list)[N], unsigned long request)
{
    return std::find(std::begin(list), std::end(list), request) != std::end(list);
}

// A node without controls has no control handler, and no control events.
bool controls(const Node &node, unsigned long request)
{
    return !node.controls.empty() &&
           (in(control_requests, request) || request == VIDIOC_SUBSCRIBE_EVENT ||
            request == VIDIOC_UNSUBSCRIBE_EVENT || request == VIDIOC_DQEVENT);
}

// Requests the node's driver implements; any other is "not a typewriter", whatever its record.
bool known_request(const Node &node, unsigned long request)
{
    switch (node.kind) {
    case Kind::media:
        return in(media_requests, request);
    case Kind::subdev:
        return in(subdev_requests, request) || controls(node, request);
    case Kind::video:
        return in(video_requests, request) || controls(node, request);
    }
    return false;
}

// Each request fails once with EINTR when QUIREL_EMU_EINTR is set: callers must retry.
bool interrupt_first_try(int fd, unsigned long request)
{
    // Kept per thread, so one thread's retry is never matched against another thread's first try.
    // Only the last pair is remembered: a caller has to repeat an interrupted request before it
    // issues a different one, or the repeat counts as a first try again.
    thread_local int last_fd = -1;
    thread_local unsigned long last_request = 0;
    if (!env_flag("QUIREL_EMU_EINTR"))
        return false;
    if (last_fd == fd && last_request == request) {
        // Forgetting the pair re-arms the failure: three identical requests in a row give EINTR, a
        // pass, then EINTR.
        last_fd = -1;
        return false;
    }
    last_fd = fd;
    last_request = request;
    return true;
}

// Blocks a control write until the test behind QUIREL_EMU_CTRL_GATE lets one through.
void pass_gate(unsigned long request)
{
    if (request != VIDIOC_S_CTRL && request != VIDIOC_S_EXT_CTRLS)
        return;
    const char *gate = env("QUIREL_EMU_CTRL_GATE");
    if (*gate == '\0')
        return;
    // With a FIFO as the gate, the open waits for a writer and the read for one byte or the end of
    // the stream. A gate that cannot be opened holds nothing back.
    const int fd = real().open(gate, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    char byte;
    while (read(fd, &byte, 1) == -1 && errno == EINTR) {
    }
    real().close(fd);
}

int make_memfd(const std::string &contents)
{
    const int fd = memfd_create("emu-file", MFD_CLOEXEC);
    if (fd == -1)
        return -1;
    // The write leaves the offset at the end, so it is moved back to 0; otherwise the reader would
    // find an empty file. A short write counts as a failure.
    if (write(fd, contents.data(), contents.size()) != ssize_t(contents.size()) ||
        lseek(fd, 0, SEEK_SET) == -1) {
        real().close(fd);
        return -1;
    }
    return fd;
}

// Contents of an emulated sysfs or device-tree file; false for any other path.
bool file_contents(const char *path, std::string *out)
{
    if (strcmp(path, "/proc/device-tree/compatible") == 0) {
        const char *compatible = std::getenv("QUIREL_EMU_COMPATIBLE");
        if (compatible == nullptr) {
            Lock lock(mutex());
            *out = graph().compatible;
            return true;
        }
        const std::string list = compatible;
        // The device tree separates the entries with NULs and ends with one; the variable
        // names them in pairs "vendor,model" separated by commas.
        std::string result;
        // For example "a,b,c,d" becomes "a,b", NUL, "c,d", NUL. A last item without a partner is
        // dropped, and an empty variable gives an empty file.
        std::stringstream items(list);
        std::string vendor, model;
        while (std::getline(items, vendor, ',') && std::getline(items, model, ','))
            result += vendor + "," + model + '\0';
        *out = result;
        return true;
    }
    unsigned major, minor;
    int consumed = 0;
    // %n is not counted in the result and is stored only after the whole pattern has matched. If
    // the numbers parse but "/uevent" does not follow, the result is still 2 while `consumed`
    // stays 0, and path[0], a slash, fails the second test.
    if (sscanf(path, "/sys/dev/char/%u:%u/uevent%n", &major, &minor, &consumed) != 2 ||
        path[consumed] != '\0')
        return false;
    Lock lock(mutex());
    Node *node = find_devnum(major, minor);
    if (node == nullptr)
        return false;
    std::string text = "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) + "\n";
    if (!listed("QUIREL_EMU_NO_DEVNAME", node->name))
        text += "DEVNAME=" + node->name + "\n";
    *out = text;
    return true;
}

} // namespace

// Leaves `handled` false for a path that is not emulated; once it is true, the result is final.
// The /dev nodes become eventfds entered in open_files(), the other files plain in-memory copies
// that are not entered there.
int open_path(const char *path, int flags, bool *handled)
{
    *handled = false;
    if (path == nullptr)
        return -1;
    std::string contents;
    if (strncmp(path, "/dev/", 5) != 0) {
        if (!file_contents(path, &contents))
            return -1;
        *handled = true;
        if ((flags & O_ACCMODE) != O_RDONLY)
            return fail(EACCES);
        return make_memfd(contents);
    }

    Lock lock(mutex());
    Node *node = find_dev(path + 5);
    if (node == nullptr)
        return -1;
    *handled = true;
    if (listed("QUIREL_EMU_MISSING", node->name))
        return fail(ENOENT);
    int efd_flags = 0;
    if (flags & O_NONBLOCK)
        efd_flags |= EFD_NONBLOCK;
    if (flags & O_CLOEXEC)
        efd_flags |= EFD_CLOEXEC;
    // The eventfd gives the caller a genuine descriptor number for the node, with the requested
    // blocking and close-on-exec behaviour. Its counter starts at 0, so it is not readable until
    // something is written to it.
    const int fd = eventfd(0, efd_flags);
    if (fd == -1)
        return -1;
    // A second descriptor on the same eventfd, owned by the File. It stays valid when the caller
    // closes `fd` but still holds a duplicate; closing_fd() closes it along with the last one.
    const int signal_fd = real().fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (signal_fd == -1) {
        real().close(fd);
        return -1;
    }
    auto file = std::make_shared<File>();
    file->node = node;
    file->signal_fd = signal_fd;
    open_files()[fd] = file;
    return fd;
}

FILE *fopen_path(const char *path, const char *mode, bool *handled)
{
    *handled = false;
    std::string contents;
    if (path == nullptr || !file_contents(path, &contents))
        return nullptr;
    *handled = true;
    if (mode[0] != 'r' || strchr(mode, '+') != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    const int fd = make_memfd(contents);
    if (fd == -1)
        return nullptr;
    // On success the stream owns the descriptor and fclose() closes it; when fdopen() fails, the
    // descriptor still has to be closed here.
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        real().close(fd);
    return f;
}

namespace {

void fill_stat(const Node &node, struct stat *st)
{
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    st->st_rdev = makedev(node.major, node.minor);
    st->st_nlink = 1;
    st->st_blksize = 4096;
}

} // namespace

int stat_path(const char *path, struct stat *st, bool *handled)
{
    *handled = false;
    if (path == nullptr || strncmp(path, "/dev/", 5) != 0)
        return -1;
    Lock lock(mutex());
    Node *node = find_dev(path + 5);
    if (node == nullptr)
        return -1;
    *handled = true;
    if (listed("QUIREL_EMU_MISSING", node->name))
        return fail(ENOENT);
    fill_stat(*node, st);
    return 0;
}

int stat_fd(int fd, struct stat *st)
{
    Lock lock(mutex());
    auto it = open_files().find(fd);
    if (it == open_files().end())
        return fail(EBADF);
    fill_stat(*it->second->node, st);
    return 0;
}

ssize_t readlink_path(const char *path, char *buf, size_t size, bool *handled)
{
    *handled = false;
    unsigned major, minor;
    int consumed = 0;
    // Here %n marks the end of the minor number, so "/sys/dev/char/81:0" matches, while
    // "/sys/dev/char/81:0/uevent" leaves a slash at path[consumed] and is refused.
    if (path == nullptr || sscanf(path, "/sys/dev/char/%u:%u%n", &major, &minor, &consumed) != 2 ||
        path[consumed] != '\0')
        return -1;
    Lock lock(mutex());
    Node *node = find_devnum(major, minor);
    if (node == nullptr)
        return -1;
    *handled = true;
    const char *dir = node->kind == Kind::media ? "media" : "video4linux";
    const std::string target = std::string("../../devices/platform/") + node->media->info.driver +
                               "/" + dir + "/" + node->name;
    // As with readlink(), a target longer than the buffer is cut off without an error and no NUL
    // is added; the caller must use the returned length.
    const size_t n = std::min(size, target.size());
    memcpy(buf, target.data(), n);
    return static_cast<ssize_t>(n);
}

bool has_event(int fd)
{
    Lock lock(mutex());
    return pending_event(fd);
}

bool poll_error(int fd)
{
    Lock lock(mutex());
    auto it = open_files().find(fd);
    if (it == open_files().end() || it->second->node->kind != Kind::video)
        return false;
    return !static_cast<const Video *>(it->second->node)->streaming;
}

bool sysfs_device_dir(const char *path)
{
    unsigned major, minor;
    int consumed = 0;
    if (sscanf(path, "/sys/dev/char/%u:%u%n", &major, &minor, &consumed) != 2 ||
        (path[consumed] != '\0' && strcmp(path + consumed, "/") != 0))
        return false;
    Lock lock(mutex());
    return find_devnum(major, minor) != nullptr;
}

bool owns_fd(int fd)
{
    Lock lock(mutex());
    return open_files().count(fd) != 0;
}

int ioctl_fd(int fd, unsigned long request, void *arg)
{
    // Comes before the gate, so that an interrupted control write does not use up a byte meant for
    // the retry.
    if (interrupt_first_try(fd, request))
        return fail(EINTR);
    // Must stay ahead of the lock: a write held at the gate would otherwise block other threads'
    // calls on emulated devices.
    pass_gate(request);

    Lock lock(mutex());
    auto it = open_files().find(fd);
    if (it == open_files().end())
        return fail(EBADF);
    // The copy keeps the File alive to the end of the call even if its entry leaves open_files();
    // video_ioctl() is handed the lock itself, and `it` is not used again.
    const std::shared_ptr<File> file = it->second;
    Node &node = *file->node;
    if (!known_request(node, request))
        return fail(ENOTTY);
    const size_t size = _IOC_SIZE(request);
    if (arg == nullptr && size > 0)
        return fail(EFAULT);

    // Like the kernel, work on a copy of the caller's record and hand it back only when the
    // request succeeds (control lists also report where they failed).
    std::vector<unsigned char> copy(std::max<size_t>(size, 1));
    // _IOC_WRITE means that the caller writes and the driver reads. A request without it, such as
    // VIDIOC_QUERYCAP, starts from a zeroed record, because the vector is zero-filled.
    if ((_IOC_DIR(request) & _IOC_WRITE) && !copy_from_user(copy.data(), arg, size))
        return fail(EFAULT);
    int r = -1;
    switch (node.kind) {
    case Kind::media:
        r = media_ioctl(static_cast<MediaDev &>(node), request, copy.data());
        break;
    case Kind::subdev:
        r = subdev_ioctl(node, *file, request, copy.data());
        break;
    case Kind::video:
        r = video_ioctl(static_cast<Video &>(node), fd, file, request, copy.data(), lock);
        break;
    }
    // The copy back to the caller could change errno, so the handler's value is set aside and
    // restored before returning.
    const int err = errno;
    const bool always_copy = request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS ||
                             request == VIDIOC_TRY_EXT_CTRLS;
    if ((r == 0 || always_copy) && (_IOC_DIR(request) & _IOC_READ) &&
        !copy_to_user(arg, copy.data(), size))
        return fail(EFAULT);
    errno = err;
    return r;
}

void *mmap_fd(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    Lock lock(mutex());
    auto it = open_files().find(fd);
    if (it == open_files().end() || it->second->node->kind != Kind::video) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    auto &v = static_cast<Video &>(*it->second->node);
    for (const Video::Buf &b : v.bufs) {
        // The offset is a key that picks the buffer, not a position in a file: each buffer has a
        // memfd of its own, mapped from 0.
        if (off_t(b.offset) == offset) {
            if (length > b.length || !(flags & MAP_SHARED)) {
                errno = EINVAL;
                return MAP_FAILED;
            }
            return real().mmap(addr, length, prot, flags, b.memfd, 0);
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

void closing_fd(int fd)
{
    Lock lock(mutex());
    auto it = open_files().find(fd);
    if (it == open_files().end())
        return;
    std::shared_ptr<File> file = it->second;
    // Erased first, so that the search below finds only other descriptors of the same File; the
    // local pointer keeps it alive meanwhile.
    open_files().erase(it);
    for (const auto &[other_fd, other] : open_files()) {
        if (other == file)
            return; // a duplicate still refers to the open file
    }
    // Last descriptor of the open file: the kernel releases its streaming queue.
    if (file->node->kind == Kind::video)
        video_file_closed(static_cast<Video &>(*file->node), file, lock);
    // Closed last, after video_file_closed() has been given the File. The descriptor passed in is
    // left for the caller to close.
    real().close(file->signal_fd);
}

void duplicated_fd(int oldfd, int newfd)
{
    Lock lock(mutex());
    auto it = open_files().find(oldfd);
    // Both numbers now share one File, and with it the node and its state, until the last of them
    // is closed. A failed duplication, with a negative newfd, changes nothing.
    if (it != open_files().end() && newfd >= 0)
        open_files()[newfd] = it->second;
}

std::vector<std::string> dev_names()
{
    Lock lock(mutex());
    std::vector<std::string> names;
    for (auto &node : graph().nodes) {
        // Nodes listed as missing are left out, in agreement with open_path() and stat_path(),
        // which answer ENOENT for them.
        if (!listed("QUIREL_EMU_MISSING", node->name))
            names.push_back(node->name);
    }
    return names;
}

bool hides_dev_name(const char *name)
{
    // Matches by prefix alone, so a real "video12" is hidden even when the graph has no such node.
    return strncmp(name, "media", 5) == 0 || strncmp(name, "video", 5) == 0 ||
           strncmp(name, "v4l-subdev", 10) == 0;
}

void dir_opened()
{
    Lock lock(mutex());
    ++g_open_dirs;
}

void dir_closed()
{
    Lock lock(mutex());
    --g_open_dirs;
}

} // namespace emu

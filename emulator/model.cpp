/*
 * Holds the state and helpers the whole process shares: the table of open descriptors, the lock
 * and its condition, the environment switches, the request log and checked copies to and from the
 * caller's memory. Table, lock and condition are each created on first use and never freed. The
 * switches are looked up again at each call, and the list test and the log build on the same
 * lookup.
 */
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/uio.h>

namespace emu {

std::map<int, std::shared_ptr<File>> &open_files()
{
    static auto *files = new std::map<int, std::shared_ptr<File>>;
    return *files;
}

int g_open_dirs = 0;

const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

long env_long(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    // An empty value counts as unset. Base 0 below also reads 0x10 as 16 and 010 as 8, while text
    // that is no number gives 0, not the fallback.
    if (v == nullptr || *v == '\0')
        return fallback;
    return std::strtol(v, nullptr, 0);
}

bool env_flag(const char *name)
{
    return env_long(name, 0) != 0;
}

bool listed(const char *list_var, const std::string &name)
{
    std::stringstream items(env(list_var));
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == name)
            return true;
    }
    return false;
}

[[gnu::format(printf, 1, 2)]] void log_line(const char *fmt, ...)
{
    const char *path = env("QUIREL_EMU_LOG");
    if (*path == '\0')
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    // The result is the length of the full text, which can exceed the buffer, so the write below
    // is capped at 255 bytes.
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const int fd = real().open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    // One write per line: lines of several processes never interleave.
    [[maybe_unused]] ssize_t w = write(fd, line, std::min<size_t>(n, sizeof line - 1));
    real().close(fd);
}

int fail(int err)
{
    errno = err;
    return -1;
}

namespace {

bool copy_between(void *dst, const void *src, size_t n, bool to_user)
{
    if (n == 0)
        return true;
    // The caller's side has to be `remote`: the kernel reports a bad address there as a failed or
    // short transfer, where memcpy would crash.
    iovec local{to_user ? const_cast<void *>(src) : dst, n};
    iovec remote{to_user ? dst : const_cast<void *>(src), n};
    const ssize_t r = to_user ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                              : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return r == ssize_t(n);
}

} // namespace

bool copy_to_user(void *dst, const void *src, size_t n)
{
    return copy_between(dst, src, n, true);
}

bool copy_from_user(void *dst, const void *src, size_t n)
{
    return copy_between(dst, src, n, false);
}

std::recursive_mutex &mutex()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}

std::condition_variable_any &cond()
{
    static auto *c = new std::condition_variable_any;
    return *c;
}

Graph::~Graph()
{
    // This drops only our own mapping; a forked child keeps its view of the table.
    if (values != nullptr)
        munmap(values, num_values * sizeof *values);
}

} // namespace emu

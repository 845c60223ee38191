#include "pose_fifo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "emulator.h"
#include "model.h"

namespace emu {

namespace {

std::mutex pose_mutex;
LivePose current;
std::string fifo_path;   // the FIFO the current reader reads
uint64_t generation = 0; // of that reader: an older one's lines no longer count

void apply_line(const std::string &line, uint64_t reader)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    std::lock_guard<std::mutex> guard(pose_mutex);
    if (reader != generation)
        return;
    std::string error;
    if (!parse_pose(line, &current.pose, &error)) {
        std::fprintf(stderr, "emulator: pose line ignored: %s: %s\n", line.c_str(), error.c_str());
        return;
    }
    ++current.changes;
    log_line("scene: pose %llu %s\n", static_cast<unsigned long long>(current.changes),
             format_pose(current.pose).c_str());
}

void read_lines(int fd, uint64_t reader)
{
    std::string pending;
    char chunk[512];
    for (;;) {
        const ssize_t n = real().read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(chunk, size_t(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            apply_line(pending.substr(0, end), reader);
            pending.erase(0, end + 1);
        }
    }
}

// Called with pose_mutex held.
void start_reader(const char *path, uint64_t reader)
{
    // Opening a FIFO's reading end without O_NONBLOCK waits for a writer; our own writing end
    // then keeps reads waiting for lines instead of ending when a writer closes.
    const int fd = real().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        std::fprintf(stderr, "emulator: cannot open the pose FIFO %s: %s\n", path,
                     std::strerror(errno));
        return;
    }
    const int keep = real().open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    real().fcntl(fd, F_SETFL, real().fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::thread([fd, keep, reader] {
        read_lines(fd, reader);
        real().close(fd);
        if (keep != -1)
            real().close(keep);
    }).detach();
}

} // namespace

LivePose live_pose()
{
    const char *path = env("QUIREL_EMU_POSE_FIFO");
    std::lock_guard<std::mutex> guard(pose_mutex);
    if (path != fifo_path) {
        // Another FIFO (a test's next case): another user, who starts from the default pose.
        fifo_path = path;
        current = {};
        ++generation;
        if (*path != '\0')
            start_reader(path, generation);
    }
    return current;
}

} // namespace emu

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <linux/media.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "camera.h"
#include "emulated.h"

namespace {

std::string read_all(FILE *f)
{
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

TEST(Emulator, TopologyIsReadInTwoPasses)
{
    REQUIRE_EMULATOR();
    const int fd = open("/dev/media0", O_RDWR);
    ASSERT_GE(fd, 0);
    media_v2_topology t{};
    ASSERT_EQ(ioctl(fd, MEDIA_IOC_G_TOPOLOGY, &t), 0);
    EXPECT_EQ(t.num_entities, 3u);
    EXPECT_EQ(t.num_links, 5u);

    // An array too small for the graph is refused, and the real count comes back.
    std::vector<media_v2_entity> entities(2);
    media_v2_topology small{};
    small.num_entities = 2;
    small.ptr_entities = reinterpret_cast<uintptr_t>(entities.data());
    EXPECT_EQ(ioctl(fd, MEDIA_IOC_G_TOPOLOGY, &small), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(small.num_entities, 3u);

    EXPECT_EQ(ioctl(fd, 0x12345678, &t), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
}

TEST(Emulator, SysfsAndDeviceTreeFilesDescribeTheGraph)
{
    REQUIRE_EMULATOR();
    std::unique_ptr<FILE, decltype(&fclose)> uevent(fopen("/sys/dev/char/81:1/uevent", "r"),
                                                    &fclose);
    ASSERT_NE(uevent, nullptr);
    EXPECT_EQ(read_all(uevent.get()), "MAJOR=81\nMINOR=1\nDEVNAME=v4l-subdev0\n");

    const int fd = open("/proc/device-tree/compatible", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              std::string("pine64,pinephone-1.2\0allwinner,sun50i-a64\0", 42));

    ScopedEnv missing("QUIREL_EMU_MISSING", "video0");
    errno = 0;
    EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Emulator, DuplicatedDescriptorsReachTheSameNode)
{
    REQUIRE_EMULATOR();
    const int fd = open(rear_subdev, O_RDWR);
    ASSERT_GE(fd, 0);
    const int copy = dup(fd);
    close(fd);
    v4l2_control c{V4L2_CID_GAIN, 0};
    EXPECT_EQ(ioctl(copy, VIDIOC_G_CTRL, &c), 0);
    close(copy);
    EXPECT_EQ(ioctl(copy, VIDIOC_G_CTRL, &c), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Emulator, BlankFramesFollowAModeSwitch)
{
    REQUIRE_EMULATOR();
    ScopedEnv blank("QUIREL_EMU_BLANK_FRAMES", "2");
    SensorNodes nodes(rear_subdev);
    std::unique_ptr<OCCamera, decltype(&oc_camera_free)> camera{
        oc_camera_new(nodes.video_fd, nodes.subdev_fd), &oc_camera_free};
    ASSERT_NE(camera, nullptr);
    OCCameraMode m{OC_PIXEL_FMT_BGGR8, {1, 60}, 1280, 720};
    ASSERT_TRUE(oc_camera_set_mode(camera.get(), &m));

    auto first_bytes = [&](int frames) {
        std::vector<int> out;
        EXPECT_TRUE(oc_camera_start_capture(camera.get()));
        for (int i = 0; i < frames; ++i) {
            OCBuffer b{};
            EXPECT_TRUE(oc_camera_capture_buffer(camera.get(), &b));
            out.push_back(b.data[0] + b.data[1280 * 720 - 1]);
            oc_camera_release_buffer(camera.get(), b.index);
        }
        oc_camera_stop_capture(camera.get());
        return out;
    };
    EXPECT_EQ(first_bytes(3), (std::vector<int>{0, 0, 510})); // both corners are white
    // Streaming again in the same mode: the sensor is already settled.
    EXPECT_EQ(first_bytes(1), (std::vector<int>{510}));
}

TEST(Emulator, ControlValuesAreSharedWithForkedChildren)
{
    REQUIRE_EMULATOR();
    const int fd = open(rear_subdev, O_RDWR);
    ASSERT_GE(fd, 0);
    const pid_t child = fork();
    if (child == 0) {
        v4l2_control c{V4L2_CID_EXPOSURE, 4242};
        _exit(ioctl(fd, VIDIOC_S_CTRL, &c) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    v4l2_control c{V4L2_CID_EXPOSURE, 0};
    ASSERT_EQ(ioctl(fd, VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 4242);
    close(fd);
}

} // namespace

// Test support for code that runs against the camera device emulator (loaded by ctest through
// LD_PRELOAD). Thread-bound.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include <linux/v4l2-subdev.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "camera.h"
#include "device.h"
#include "scoped_env.h" // emulator switches: the emulator reads them at each request

inline bool emulator_loaded()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr &&
           std::string(preload).find("quirel_camera_emulator") != std::string::npos;
}

#define REQUIRE_EMULATOR()                                                                         \
    do {                                                                                           \
        if (!emulator_loaded())                                                                    \
            GTEST_SKIP() << "runs only under the camera device emulator";                          \
    } while (0)

// The emulator's request log, in a fresh temporary file for each test.
class RequestLog
{
public:
    RequestLog()
        : path_(testing::TempDir() + "emu-log-" + std::to_string(getpid()) + "-" +
                std::to_string(counter()++)),
          env_("QUIREL_EMU_LOG", path_)
    {
        unlink(path_.c_str());
    }
    ~RequestLog() { unlink(path_.c_str()); }

    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static int &counter()
    {
        static int n = 0;
        return n;
    }
    std::string path_;
    ScopedEnv env_;
};

// The graph the tests run against: ctest runs each camera test on the default graph and again
// on the PinePhone-like one (QUIREL_EMU_MEDIA=pinephone, or pinephone-linked as media-ctl leaves
// it set up).
struct EmulatedGraph {
    const char *driver; // the media device's driver name
    const char *model;
    const char *capture; // the capture node's entity
    const char *rear;    // sensor entities (name prefixes)
    const char *front;
    const char *sensor_sink; // the entity whose pad 0 the sensors link to
    bool bridged;            // a bridge sits between the sensors and the capture node
    bool front_intervals;    // the front sensor driver has frame intervals
    size_t entities, interfaces, pads, links;
};

inline const EmulatedGraph &emulated_graph()
{
    static const EmulatedGraph csi{"emu-csi",   "Emulated Camera Interface",
                                   "emu-csi",   "emu-rear",
                                   "emu-front", "emu-csi",
                                   false,       true,
                                   4,           4,
                                   4,           6};
    static const EmulatedGraph pinephone{"sun6i-csi",
                                         "Allwinner Video Capture Device",
                                         "sun6i-csi-capture",
                                         "ov5640",
                                         "gc2145",
                                         "sun6i-csi-bridge",
                                         true,
                                         false,
                                         4,
                                         4,
                                         6,
                                         7};
    const char *media = std::getenv("QUIREL_EMU_MEDIA");
    return media != nullptr && std::strncmp(media, "pinephone", 9) == 0 ? pinephone : csi;
}

// The opened nodes of one sensor of the default graph, closed at the end of the scope.
struct SensorNodes {
    OCDevice *device = nullptr;
    int video_fd = -1;
    int subdev_fd = -1;

    SensorNodes(const char *sensor, int video_flags = O_RDWR)
    {
        device = oc_device_find(emulated_graph().driver);
        if (device == nullptr)
            return;
        video_fd = open("/dev/video0", video_flags);
        if (sensor != nullptr)
            subdev_fd = open(sensor, O_RDWR);
    }
    ~SensorNodes()
    {
        if (video_fd >= 0)
            close(video_fd);
        if (subdev_fd >= 0)
            close(subdev_fd);
        if (device != nullptr)
            oc_device_close(device);
    }
    SensorNodes(const SensorNodes &) = delete;
    SensorNodes &operator=(const SensorNodes &) = delete;
};

constexpr const char *rear_subdev = "/dev/v4l-subdev0";
constexpr const char *front_subdev = "/dev/v4l-subdev1";

constexpr const char *bridge_subdev = "/dev/v4l-subdev2";

// Sets the mode and, behind the PinePhone's bridge, the bridge's pads to it, as a camera
// program does: the bridge adjusts nothing itself and refuses a stream whose formats disagree.
inline bool set_mode_on_path(OCCamera *camera, OCCameraMode *mode)
{
    if (!oc_camera_set_mode(camera, mode))
        return false;
    if (!emulated_graph().bridged)
        return true;
    const int fd = open(bridge_subdev, O_RDWR);
    if (fd == -1)
        return false;
    v4l2_subdev_format f{};
    f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    f.pad = 0;
    f.format.code = oc_pixel_format_to_v4l_bus_code(mode->pixel_format);
    f.format.width = mode->width;
    f.format.height = mode->height;
    int r;
    do
        r = ioctl(fd, VIDIOC_SUBDEV_S_FMT, &f);
    while (r == -1 && errno == EINTR);
    const bool ok = r == 0;
    close(fd);
    return ok;
}

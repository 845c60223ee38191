// Test support for code that runs against the camera device emulator (loaded by ctest through
// LD_PRELOAD). Thread-bound.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "camera.h"
#include "scoped_env.h" // emulator switches: the emulator reads them at each request
#include "device.h"

inline bool emulator_loaded()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::string(preload).find("quirel_camera_emulator") != std::string::npos;
}

#define REQUIRE_EMULATOR()                                                                        \
    do {                                                                                          \
        if (!emulator_loaded())                                                                   \
            GTEST_SKIP() << "runs only under the camera device emulator";                         \
    } while (0)

// The emulator's request log, in a fresh temporary file for each test.
class RequestLog
{
public:
    RequestLog() : path_(testing::TempDir() + "emu-log-" + std::to_string(getpid()) + "-" +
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

// The opened nodes of one sensor of the default graph, closed at the end of the scope.
struct SensorNodes {
    OCDevice *device = nullptr;
    int video_fd = -1;
    int subdev_fd = -1;

    SensorNodes(const char *sensor, int video_flags = O_RDWR)
    {
        device = oc_device_find("emu-csi");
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

/*
 * These tests run OCCamera against emulated video and sensor nodes, from listing and setting modes
 * to streaming, buffer handling and failures. The path through a camera is to set a mode, start,
 * capture, release the buffer and stop; capture_one_frame bundles it for the tests that only need
 * a good frame. ScopedEnv variables steer how the emulated nodes behave, while RequestLog,
 * CaptureOutput and GlibLog collect the text that is compared. Nodes are declared before the
 * camera that uses them, so the camera is destroyed first.
 */
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "camera.h"
#include "capture_output.h"
#include "emulated.h"
#include "glib_log.h"

namespace {

using CameraPtr = std::unique_ptr<OCCamera, decltype(&oc_camera_free)>;

// The bound deleter frees the camera even when a failed ASSERT leaves the test early; it is not
// called for null, so a failed creation can be held and checked too.
CameraPtr make_camera(const SensorNodes &nodes)
{
    return {oc_camera_new(nodes.video_fd, nodes.subdev_fd), &oc_camera_free};
}

// Takes over the list: the modes are copied out before it is freed, so the vector stays valid. A
// null list gives an empty vector.
std::vector<OCCameraMode> modes_of(OCCameraModeList *list)
{
    std::vector<OCCameraMode> out;
    for (OCCameraModeList *n = list; n != nullptr; n = oc_camera_mode_list_next(n))
        out.push_back(*oc_camera_mode_list_get(n));
    oc_camera_mode_list_free(list);
    return out;
}

// Gives mismatches a readable form. The rate appears as the frame interval in seconds, so 30
// frames per second reads "1280x720@1/30 BGGR8".
std::string describe(const OCCameraMode &m)
{
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
           std::to_string(m.frame_interval.numerator) + "/" +
           std::to_string(m.frame_interval.denominator) + " " +
           oc_pixel_format_to_str(m.pixel_format);
}

// With whole lists as text, one comparison covers count, order and content.
std::vector<std::string> describe(const std::vector<OCCameraMode> &modes)
{
    std::vector<std::string> out;
    for (const OCCameraMode &m : modes)
        out.push_back(describe(m));
    return out;
}

// Turns a rate into the interval 1/fps; the braces follow the field order format, interval, width,
// height.
OCCameraMode mode(uint32_t w, uint32_t h, uint32_t fps, OCPixelFormat f = OC_PIXEL_FMT_BGGR8)
{
    return {f, {1, fps}, w, h};
}

// Sets the mode, streams one frame and checks it is the emulated picture, tightly packed.
void capture_one_frame(OCCamera *camera, OCCameraMode m)
{
    // The call may write the granted mode into m, a copy of the caller's, and the size below is
    // computed from that. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(set_mode_on_path(camera, &m));
    ASSERT_TRUE(oc_camera_start_capture(camera));
    ASSERT_TRUE(oc_camera_is_capturing(camera));
    OCBuffer buffer{};
    ASSERT_TRUE(oc_camera_capture_buffer(camera, &buffer));
    // Without padding at the row ends, 640x480 in BGGR8 comes to 307200 bytes.
    const size_t size = oc_pixel_format_width_to_bytes(m.pixel_format, m.width) * m.height;
    // The default picture has a white top-left corner, and the frame is the DMA-buf's content.
    EXPECT_EQ(buffer.data[0], 255);
    // A second mapping, made from the buffer's descriptor, shows that descriptor and data pointer
    // lead to the same memory. It has to be compared before the release, after which the buffer
    // may be filled again.
    void *dmabuf = mmap(nullptr, size, PROT_READ, MAP_SHARED, buffer.fd, 0);
    ASSERT_NE(dmabuf, MAP_FAILED);
    EXPECT_EQ(memcmp(dmabuf, buffer.data, size), 0);
    munmap(dmabuf, size);
    EXPECT_TRUE(oc_camera_release_buffer(camera, buffer.index));
    EXPECT_TRUE(oc_camera_stop_capture(camera));
    EXPECT_FALSE(oc_camera_is_capturing(camera));
}

TEST(Camera, ModesOfTheSensorComeInReverseEnumerationOrder)
{
    REQUIRE_EMULATOR();
    SensorNodes nodes(rear_subdev);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(oc_camera_is_subdev(camera.get()));

    // Read backwards, this is the sensor's own order, from 2592x1944 at 1/15 down to 640x480.
    const std::vector<std::string> expected{"640x480@1/30 BGGR8",   "1280x720@1/60 BGGR8",
                                            "1280x720@1/30 BGGR8",  "1920x1080@1/30 BGGR8",
                                            "2592x1944@1/10 BGGR8", "2592x1944@1/15 BGGR8"};
    EXPECT_EQ(describe(modes_of(oc_camera_list_supported_modes(camera.get()))), expected);
    // With a sensor node and nothing else restricting it, the available modes are the same list as
    // the supported ones.
    EXPECT_EQ(describe(modes_of(oc_camera_list_available_modes(camera.get()))), expected);
}

TEST(Camera, ModesOfAVideoNodeWithoutSensorNode)
{
    REQUIRE_EMULATOR();
    // Set before the node is opened and kept until the end of the test, so the camera sees one
    // kind of device throughout.
    ScopedEnv media("QUIREL_EMU_MEDIA", "uvc");
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    {
        // The inner scope frees the camera before the test closes the descriptor it was given. The
        // -1 stands for the absent sensor node.
        CameraPtr camera{oc_camera_new(fd, -1), &oc_camera_free};
        ASSERT_NE(camera, nullptr);
        EXPECT_FALSE(oc_camera_is_subdev(camera.get()));
        EXPECT_EQ(describe(modes_of(oc_camera_list_available_modes(camera.get()))),
                  (std::vector<std::string>{"1280x720@1/10 YUYV", "640x480@1/15 YUYV",
                                            "640x480@1/30 YUYV"}));

        OCCameraMode m = mode(640, 480, 30, OC_PIXEL_FMT_YUYV);
        ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
        ASSERT_TRUE(oc_camera_start_capture(camera.get()));
        OCBuffer buffer{};
        ASSERT_TRUE(oc_camera_capture_buffer(camera.get(), &buffer));
        EXPECT_EQ(buffer.data[0], 235); // the luma of white
        EXPECT_TRUE(oc_camera_release_buffer(camera.get(), buffer.index));
        EXPECT_TRUE(oc_camera_stop_capture(camera.get()));
    }
    close(fd);
}

TEST(Camera, SetModeReportsWhatTheSensorGranted)
{
    REQUIRE_EMULATOR();
    SensorNodes nodes(rear_subdev);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);

    struct Case {
        OCCameraMode asked;
        const char *granted;
    };
    // The order matters: all cases run on one camera, so each starts from the mode the previous
    // one left. The second leaves 2592x1944, which the sensor offers at 15 frames per second at
    // most.
    const Case cases[] = {
        {mode(2592, 1944, 15), "2592x1944@1/15 BGGR8"},
        // 60 fps is impossible at the old size, so the interval is set again after the size.
        {mode(1280, 720, 60), "1280x720@1/60 BGGR8"},
        // Rounded to the nearest size the sensor has.
        {mode(1000, 700, 30), "1280x720@1/30 BGGR8"},
        {mode(640, 480, 30), "640x480@1/30 BGGR8"},
        // A rate the size cannot run at: the nearest one is granted.
        {mode(640, 480, 25), "640x480@1/30 BGGR8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.asked));
        // A copy, because the call overwrites it with the granted mode while the asked one is
        // still needed for the trace.
        OCCameraMode m = c.asked;
        ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
        EXPECT_EQ(describe(m), c.granted);
        // The mode the camera remembers must agree with the one it reported.
        EXPECT_TRUE(oc_camera_mode_is_equivalent(oc_camera_get_mode(camera.get()), &m));
    }
}

TEST(Camera, SetModeTalksToTheSensorFirst)
{
    REQUIRE_EMULATOR();
    SensorNodes nodes(rear_subdev);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    OCCameraMode start = mode(2592, 1944, 15);
    // Set before the log exists, so that only the requests of the second change are compared.
    ASSERT_TRUE(oc_camera_set_mode(camera.get(), &start));

    RequestLog log;
    OCCameraMode m = mode(1280, 720, 30);
    ASSERT_TRUE(oc_camera_set_mode(camera.get(), &m));
    // The interval is requested twice. At the old size 1/30 is out of reach and 1/15 is granted;
    // once the size is 1280x720, the repeated request gets 1/30. The video node follows only when
    // the sensor is settled.
    EXPECT_EQ(log.text(), "v4l-subdev0 S_FRAME_INTERVAL 1/15\n"
                          "v4l-subdev0 S_FMT 0x3001 1280x720\n"
                          "v4l-subdev0 S_FRAME_INTERVAL 1/30\n"
                          "video0 S_FMT type 1 BA81 1280x720\n");
}

TEST(Camera, StreamsFramesFromBothSensors)
{
    REQUIRE_EMULATOR();
    const EmulatedGraph &g = emulated_graph();
    {
        // This scope lets go of the rear camera and its nodes before the front sensor is opened.
        SensorNodes nodes(rear_subdev);
        CameraPtr camera = make_camera(nodes);
        ASSERT_NE(camera, nullptr);
        capture_one_frame(camera.get(), mode(1280, 720, 60));
        // Streaming again after a mode change.
        capture_one_frame(camera.get(), mode(640, 480, 30));
    }
    SensorNodes nodes(front_subdev);
    OCDevice *d = nodes.device;
    ASSERT_NE(d, nullptr);
    const auto pad = [&](const char *name) {
        return oc_device_get_pad_from_entity(d, oc_device_find_entity(d, name)->id)->id;
    };
    // Both sensors lead to the same sink pad, so the rear link is disabled before the front one is
    // enabled.
    ASSERT_TRUE(oc_device_setup_link(d, pad(g.rear), pad(g.sensor_sink), false));
    ASSERT_TRUE(oc_device_setup_link(d, pad(g.front), pad(g.sensor_sink), true));
    {
        CameraPtr camera = make_camera(nodes);
        ASSERT_NE(camera, nullptr);
        if (g.front_intervals) {
            capture_one_frame(camera.get(), mode(1600, 1200, 15));
        } else {
            // A sensor driver without frame intervals refuses the first step of a mode change.
            CaptureOutput err(2);
            OCCameraMode m = mode(1600, 1200, 15);
            EXPECT_FALSE(oc_camera_set_mode(camera.get(), &m));
            EXPECT_EQ(err.text(), "OCCamera: VIDIOC_SUBDEV_S_FRAME_INTERVAL error 25, "
                                  "Inappropriate ioctl for device\n");
        }
    }
    // Puts the rear sensor back on the sink, again disabling before enabling, now that the front
    // camera is gone.
    EXPECT_TRUE(oc_device_setup_link(d, pad(g.front), pad(g.sensor_sink), false));
    EXPECT_TRUE(oc_device_setup_link(d, pad(g.rear), pad(g.sensor_sink), true));
}

TEST(Camera, MultiPlanarNodeUsesMultiPlanarRequests)
{
    REQUIRE_EMULATOR();
    // Set ahead of the nodes and the camera, so that creation already meets a multi-planar device.
    ScopedEnv mplane("QUIREL_EMU_MPLANE", "1");
    RequestLog log;
    SensorNodes nodes(rear_subdev);
    CaptureOutput out(1);
    CameraPtr camera = make_camera(nodes);
    // Creating a camera on such a node prints this line to standard output.
    EXPECT_EQ(out.text(), "!!\n");
    ASSERT_NE(camera, nullptr);
    // The emulated node refuses single-planar requests, so any stray one fails the capture.
    capture_one_frame(camera.get(), mode(640, 480, 30));
    // The log must show the stream started with the multi-planar type, and no request at all with
    // type 1.
    EXPECT_NE(log.text().find("video0 STREAMON type 9\n"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("type 1"), std::string::npos) << log.text();
}

TEST(Camera, StartNeedsAModeAndEnoughBuffers)
{
    REQUIRE_EMULATOR();
    SensorNodes nodes(rear_subdev);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    {
        GlibLog glib;
        // No mode has been set yet, so the start is refused by a GLib precondition, which logs a
        // message and returns false.
        EXPECT_FALSE(oc_camera_start_capture(camera.get()));
        EXPECT_EQ(glib.text(),
                  "oc_camera_start_capture: assertion 'camera->has_set_mode' failed\n");
    }
    OCCameraMode m = mode(640, 480, 30);
    ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
    {
        // A single buffer is below what streaming needs; the scope ends the setting before the
        // later start.
        ScopedEnv one("QUIREL_EMU_BUFFERS", "1");
        CaptureOutput err(2);
        EXPECT_FALSE(oc_camera_start_capture(camera.get()));
        EXPECT_EQ(err.text(), "Insufficient buffer memory. Only 1 buffers available.\n");
        EXPECT_FALSE(oc_camera_is_capturing(camera.get()));
    }
    {
        GlibLog glib;
        // The refusal shows that the failed start left no buffers behind in the camera's count.
        EXPECT_FALSE(oc_camera_stop_capture(camera.get()));
        EXPECT_EQ(glib.text(),
                  "oc_camera_stop_capture: assertion 'camera->num_buffers > 0' failed\n");
    }
    // A driver that grants more buffers than the table holds: the first twenty are used.
    ScopedEnv many("QUIREL_EMU_BUFFERS", "24");
    // Run on the same camera, this also shows that the failed start and the refused stop did no
    // lasting harm.
    capture_one_frame(camera.get(), m);
}

TEST(Camera, FreeingAStreamingCameraStopsIt)
{
    REQUIRE_EMULATOR();
    SensorNodes nodes(rear_subdev);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    OCCameraMode m = mode(640, 480, 30);
    ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
    ASSERT_TRUE(oc_camera_start_capture(camera.get()));
    // Opened after the start, so the log holds nothing but what freeing sends.
    RequestLog log;
    GlibLog glib;
    camera.reset();
    // GLib reports the buffers still held, yet the free goes on: the stream is switched off first,
    // then the buffers are given up with a count of 0.
    EXPECT_NE(glib.text().find("camera->num_buffers == 0"), std::string::npos) << glib.text();
    EXPECT_EQ(log.text(), "video0 STREAMOFF type 1\nvideo0 REQBUFS type 1 count 0\n");
}

TEST(Camera, IncompleteFramesAreGivenBack)
{
    REQUIRE_EMULATOR();
    ScopedEnv partial("QUIREL_EMU_PARTIAL_FRAMES", "2");
    SensorNodes nodes(rear_subdev);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    OCCameraMode m = mode(640, 480, 60);
    ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
    // Only two buffers: if the short frames were not queued again, the third would never come.
    ScopedEnv two("QUIREL_EMU_BUFFERS", "2");
    ASSERT_TRUE(oc_camera_start_capture(camera.get()));
    OCBuffer buffer{};
    // The two short frames each give false. The test releases nothing for them, because the camera
    // has to queue those buffers again itself.
    EXPECT_FALSE(oc_camera_capture_buffer(camera.get(), &buffer));
    EXPECT_FALSE(oc_camera_capture_buffer(camera.get(), &buffer));
    ASSERT_TRUE(oc_camera_capture_buffer(camera.get(), &buffer));
    EXPECT_EQ(buffer.data[0], 255);
    EXPECT_TRUE(oc_camera_release_buffer(camera.get(), buffer.index));
    EXPECT_TRUE(oc_camera_stop_capture(camera.get()));
}

TEST(Camera, NonBlockingNodeReportsNoFrameAndBecomesReadable)
{
    REQUIRE_EMULATOR();
    SensorNodes nodes(rear_subdev, O_RDWR | O_NONBLOCK);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    OCCameraMode m = mode(640, 480, 60);
    ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
    // Two buffers, so that the test can hold all of them and leave the driver none to fill.
    ScopedEnv two("QUIREL_EMU_BUFFERS", "2");
    ASSERT_TRUE(oc_camera_start_capture(camera.get()));
    pollfd p{nodes.video_fd, POLLIN, 0};
    OCBuffer held[2]{};
    for (OCBuffer &b : held) {
        // On a non-blocking node a capture that comes too early returns false, so poll waits for
        // the frame; its five seconds turn a stalled stream into a failure instead of a hang.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_TRUE(oc_camera_capture_buffer(camera.get(), &b));
    }
    // Both buffers are held: no frame can be ready, and that is no error.
    CaptureOutput err(2);
    OCBuffer buffer{};
    EXPECT_FALSE(oc_camera_capture_buffer(camera.get(), &buffer));
    // A zero timeout only asks: 0 means that the node is not readable.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_TRUE(oc_camera_release_buffer(camera.get(), held[0].index));
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_TRUE(oc_camera_capture_buffer(camera.get(), &buffer));
    // The released buffer was the only one the driver could fill, so the next frame has to carry
    // its index.
    EXPECT_EQ(buffer.index, held[0].index);
    EXPECT_TRUE(oc_camera_release_buffer(camera.get(), buffer.index));
    EXPECT_TRUE(oc_camera_release_buffer(camera.get(), held[1].index));
    EXPECT_TRUE(oc_camera_stop_capture(camera.get()));
    // Covers everything since both buffers were held: the capture without a frame must not print
    // an error.
    EXPECT_EQ(err.text(), "");
}

TEST(Camera, EveryRequestIsRetriedWhenInterrupted)
{
    REQUIRE_EMULATOR();
    ScopedEnv eintr("QUIREL_EMU_EINTR", "1");
    SensorNodes nodes(rear_subdev);
    CaptureOutput err(2);
    CameraPtr camera = make_camera(nodes);
    ASSERT_NE(camera, nullptr);
    // The count matches the sensor's full list; taking an interruption for the end of the
    // enumeration would give fewer modes.
    EXPECT_EQ(modes_of(oc_camera_list_available_modes(camera.get())).size(), 6u);
    capture_one_frame(camera.get(), mode(1280, 720, 30));
    // Retrying is silent, so an interruption leaves no trace on standard error.
    EXPECT_EQ(err.text(), "");
}

TEST(CameraDeathTest, DequeueErrorEndsTheProcess)
{
    REQUIRE_EMULATOR();
    // The statement runs in a child process, so neither the variable nor the exit reaches the
    // other tests. Its calls go unchecked because an earlier failure would show as a wrong ending:
    // if the capture returned, the child would not exit with code 1 and this message.
    EXPECT_EXIT(
        {
            setenv("QUIREL_EMU_DQBUF_ERROR", "0", 1);
            SensorNodes nodes(rear_subdev);
            OCCamera *camera = oc_camera_new(nodes.video_fd, nodes.subdev_fd);
            OCCameraMode m = mode(640, 480, 30);
            set_mode_on_path(camera, &m);
            oc_camera_start_capture(camera);
            OCBuffer buffer{};
            oc_camera_capture_buffer(camera, &buffer);
        },
        testing::ExitedWithCode(1), "OCCamera: VIDIOC_DQBUF error 5, Input/output error\n");
}

// The device's capabilities cover all its nodes: a statistics node of a device that also
// captures images is no camera.
TEST(Camera, ANodeIsJudgedByItsOwnCapabilities)
{
    REQUIRE_EMULATOR();
    if (emulated_graph().bridged)
        GTEST_SKIP() << "this graph has no statistics node";
    const int fd = open("/dev/video1", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    // Confirms the trap is set: the device-wide field claims image capture, so a camera judging by
    // it would accept this node.
    ASSERT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_EQ(oc_camera_new(fd, -1), nullptr);
    // A refused creation does not take over the descriptor, so the test closes it.
    close(fd);
}

TEST(Camera, CreationNeedsACaptureNode)
{
    REQUIRE_EMULATOR();
    GlibLog glib;
    // The missing descriptor is caught by a GLib precondition, unlike the open but unsuitable node
    // below, which fails on its query.
    EXPECT_EQ(oc_camera_new(-1, -1), nullptr);
    EXPECT_EQ(glib.text(), "oc_camera_new: assertion 'video_fd != -1' failed\n");
    // A sensor node answers no capability query.
    const int fd = open(rear_subdev, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(oc_camera_new(fd, -1), nullptr);
    close(fd);
}

} // namespace

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include <linux/media-bus-format.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "camera.h"
#include "capture_output.h"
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
    const EmulatedGraph &g = emulated_graph();
    const int fd = open("/dev/media0", O_RDWR);
    ASSERT_GE(fd, 0);
    media_v2_topology t{};
    ASSERT_EQ(ioctl(fd, MEDIA_IOC_G_TOPOLOGY, &t), 0);
    EXPECT_EQ(t.num_entities, g.entities);
    EXPECT_EQ(t.num_links, g.links);

    // An array too small for the graph is refused, and a failed request hands nothing back.
    std::vector<media_v2_entity> entities(2);
    media_v2_topology small{};
    small.num_entities = 2;
    small.num_links = 99;
    small.ptr_entities = reinterpret_cast<uintptr_t>(entities.data());
    EXPECT_EQ(ioctl(fd, MEDIA_IOC_G_TOPOLOGY, &small), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(small.num_entities, 2u);
    EXPECT_EQ(small.num_links, 99u);
    EXPECT_EQ(entities[0].id, 0u);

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
    char link[128] = {};
    ASSERT_GT(readlink("/sys/dev/char/81:1", link, sizeof link - 1), 0);
    EXPECT_STREQ(strrchr(link, '/'), "/v4l-subdev0");
    struct stat st {
    };
    ASSERT_EQ(stat("/dev/v4l-subdev0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(81, 1));

    const auto compatible = [] {
        const int fd = open("/proc/device-tree/compatible", O_RDONLY);
        char buf[128];
        const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
        close(fd);
        return n > 0 ? std::string(buf, size_t(n)) : std::string("unreadable");
    };
    // The camera program picks its configuration by the first entry.
    if (emulated_graph().bridged) {
        EXPECT_EQ(
            compatible(),
            std::string("pine64,pinephone-1.2\0pine64,pinephone\0allwinner,sun50i-a64\0", 59));
    } else {
        EXPECT_EQ(compatible(), std::string("quirel,camera-emulator\0", 23));
    }
    {
        ScopedEnv named("QUIREL_EMU_COMPATIBLE", "pine64,pinephone-1.2,allwinner,sun50i-a64");
        EXPECT_EQ(compatible(), std::string("pine64,pinephone-1.2\0allwinner,sun50i-a64\0", 42));
    }

    ScopedEnv missing("QUIREL_EMU_MISSING", "video0");
    errno = 0;
    EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A driver hands a request's record back only when the request succeeds.
TEST(Emulator, FailedRequestsHandNothingBack)
{
    REQUIRE_EMULATOR();
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 0);

    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 1000;
    f.fmt.pix.height = 700;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_SBGGR8;
    ASSERT_EQ(ioctl(fd, VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 1280u); // the size the node would take
    f.fmt.pix.width = 1000;
    f.fmt.pix.height = 700;
    f.fmt.pix.bytesperline = 0;
    EXPECT_EQ(ioctl(fd, VIDIOC_S_FMT, &f), -1); // buffers are allocated
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(f.fmt.pix.width, 1000u);
    EXPECT_EQ(f.fmt.pix.bytesperline, 0u);
    close(fd);
}

// The queue belongs to the file that requested the buffers; others may only look at them.
TEST(Emulator, BuffersBelongToTheFileThatRequestedThem)
{
    REQUIRE_EMULATOR();
    const int owner = open("/dev/video0", O_RDWR);
    const int other = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(owner, 0);
    ASSERT_GE(other, 0);
    v4l2_requestbuffers req{};
    req.count = 20;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    {
        // A driver short of memory grants fewer than asked.
        ScopedEnv three("QUIREL_EMU_MAX_BUFFERS", "3");
        ASSERT_EQ(ioctl(owner, VIDIOC_REQBUFS, &req), 0);
        EXPECT_EQ(req.count, 3u);
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctl(other, VIDIOC_QUERYBUF, &b), 0);
    v4l2_exportbuffer e{};
    e.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    struct Case {
        const char *name;
        unsigned long request;
        void *arg;
    };
    const Case cases[] = {
        {"REQBUFS", VIDIOC_REQBUFS, &req},    {"QBUF", VIDIOC_QBUF, &b},
        {"DQBUF", VIDIOC_DQBUF, &b},          {"EXPBUF", VIDIOC_EXPBUF, &e},
        {"STREAMON", VIDIOC_STREAMON, &type}, {"STREAMOFF", VIDIOC_STREAMOFF, &type}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(ioctl(other, c.request, c.arg), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(ioctl(owner, VIDIOC_QBUF, &b), 0);
    close(other);
    close(owner);
}

// The device's capabilities cover all its nodes; each node states its own in device_caps.
TEST(Emulator, CapabilitiesCoverTheWholeDevice)
{
    REQUIRE_EMULATOR();
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    close(fd);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_FALSE(cap.device_caps & V4L2_CAP_META_CAPTURE);
    // The default graph has a statistics node beside the capture node.
    EXPECT_EQ(bool(cap.capabilities & V4L2_CAP_META_CAPTURE), !emulated_graph().bridged);
}

TEST(Emulator, FrontSensorOfThePinePhoneHasNoFrameIntervals)
{
    REQUIRE_EMULATOR();
    const int fd = open(front_subdev, O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_subdev_frame_interval fi{};
    v4l2_subdev_frame_interval_enum fie{};
    fie.code = MEDIA_BUS_FMT_SBGGR8_1X8;
    fie.width = 1600;
    fie.height = 1200;
    const int expected = emulated_graph().front_intervals ? 0 : -1;
    EXPECT_EQ(ioctl(fd, VIDIOC_SUBDEV_G_FRAME_INTERVAL, &fi), expected);
    EXPECT_EQ(ioctl(fd, VIDIOC_SUBDEV_S_FRAME_INTERVAL, &fi), expected);
    EXPECT_EQ(ioctl(fd, VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL, &fie), expected);
    if (expected != 0) {
        EXPECT_EQ(errno, ENOTTY);
    }
    close(fd);
}

// The id of the first pad of the entity called `name`.
uint32_t pad_of(OCDevice *d, const char *name)
{
    return oc_device_get_pad_from_entity(d, oc_device_find_entity(d, name)->id)->id;
}

// Streaming needs an enabled path from a sensor, through the bridge when there is one.
TEST(Emulator, StreamingNeedsTheSensorLinked)
{
    REQUIRE_EMULATOR();
    const EmulatedGraph &g = emulated_graph();
    SensorNodes nodes(rear_subdev);
    ASSERT_NE(nodes.device, nullptr);
    OCDevice *d = nodes.device;
    const auto pad = [&](const char *name) { return pad_of(d, name); };
    std::unique_ptr<OCCamera, decltype(&oc_camera_free)> camera{
        oc_camera_new(nodes.video_fd, nodes.subdev_fd), &oc_camera_free};
    ASSERT_NE(camera, nullptr);
    OCCameraMode m{OC_PIXEL_FMT_BGGR8, {1, 30}, 640, 480};
    ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
    ASSERT_TRUE(oc_device_setup_link(d, pad(g.rear), pad(g.sensor_sink), false));
    {
        CaptureOutput err(2);
        EXPECT_FALSE(oc_camera_start_capture(camera.get()));
        EXPECT_EQ(err.text(), "OCCamera: VIDIOC_STREAMON error 32, Broken pipe\n");
    }
    ASSERT_TRUE(oc_device_setup_link(d, pad(g.rear), pad(g.sensor_sink), true));
    EXPECT_TRUE(oc_camera_start_capture(camera.get()));
    EXPECT_TRUE(oc_camera_stop_capture(camera.get()));
}

// The rear sensor opened on its path at 1280 x 720, as most cases need it.
struct RearCamera {
    SensorNodes nodes{rear_subdev};
    std::unique_ptr<OCCamera, decltype(&oc_camera_free)> camera{
        oc_camera_new(nodes.video_fd, nodes.subdev_fd), &oc_camera_free};

    RearCamera()
    {
        OCCameraMode m{OC_PIXEL_FMT_BGGR8, {1, 60}, 1280, 720};
        // A camera that did not open fails the case that asks for it.
        if (camera) {
            EXPECT_TRUE(set_mode_on_path(camera.get(), &m));
        }
    }
    void set(uint32_t id, int32_t value)
    {
        EXPECT_TRUE(oc_camera_control_set_int32(camera.get(), id, value)) << std::hex << id;
    }
};

// A node that is not streaming has nothing to wait for: polling it reports an error at once (a
// frame source left on it would spin). A listed STREAMON fails with EIO and a later one works.
TEST(Emulator, AnIdleNodePollsAsAnErrorAndListedStartsFail)
{
    REQUIRE_EMULATOR();
    ScopedEnv fail("QUIREL_EMU_STREAMON_FAIL", "1");
    RearCamera rear;
    OCCamera *camera = rear.camera.get();
    ASSERT_NE(camera, nullptr);
    const auto poll_frames = [&](int timeout_ms) {
        pollfd p{rear.nodes.video_fd, POLLIN, 0};
        const int n = poll(&p, 1, timeout_ms);
        return n == 1 ? p.revents : n;
    };
    EXPECT_EQ(poll_frames(10000), POLLERR);
    {
        CaptureOutput err(2);
        EXPECT_FALSE(oc_camera_start_capture(camera));
        EXPECT_EQ(err.text(), "OCCamera: VIDIOC_STREAMON error 5, Input/output error\n");
    }
    EXPECT_FALSE(oc_camera_is_capturing(camera));
    EXPECT_EQ(poll_frames(10000), POLLERR);
    ASSERT_TRUE(oc_camera_start_capture(camera));
    EXPECT_EQ(poll_frames(10000) & (POLLIN | POLLERR), POLLIN);
    EXPECT_TRUE(oc_camera_stop_capture(camera));
    EXPECT_EQ(poll_frames(10000), POLLERR);
}

// The sum of squared differences between neighbours of one colour: edges make it large.
double sharpness(const uint8_t *frame, uint32_t width, uint32_t height)
{
    double sum = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x + 2 < width; ++x) {
            const double d = double(frame[y * width + x]) - frame[y * width + x + 2];
            sum += d * d;
        }
    }
    return sum;
}

TEST(Emulator, ChosenFramesOfEachStreamAreBlurred)
{
    REQUIRE_EMULATOR();
    ScopedEnv blur("QUIREL_EMU_BLUR_FRAMES", "0,2");
    RearCamera rear;
    OCCamera *camera = rear.camera.get();
    ASSERT_NE(camera, nullptr);
    // Counted from each stream start: the second stream blurs the same frames again.
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream);
        ASSERT_TRUE(oc_camera_start_capture(camera));
        std::vector<double> s;
        for (int i = 0; i < 4; ++i) {
            OCBuffer b{};
            ASSERT_TRUE(oc_camera_capture_buffer(camera, &b));
            s.push_back(sharpness(b.data, 1280, 720));
            oc_camera_release_buffer(camera, b.index);
        }
        oc_camera_stop_capture(camera);
        EXPECT_LT(s[0] * 4, s[1]);
        EXPECT_LT(s[2] * 4, s[3]);
        EXPECT_EQ(s[1], s[3]);
    }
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
    RearCamera rear;
    OCCamera *camera = rear.camera.get();
    ASSERT_NE(camera, nullptr);

    auto first_bytes = [&](int frames) {
        std::vector<int> out;
        EXPECT_TRUE(oc_camera_start_capture(camera));
        for (int i = 0; i < frames; ++i) {
            OCBuffer b{};
            EXPECT_TRUE(oc_camera_capture_buffer(camera, &b));
            out.push_back(b.data[0] + b.data[1280 * 720 - 1]);
            oc_camera_release_buffer(camera, b.index);
        }
        oc_camera_stop_capture(camera);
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

// One frame of the rear sensor in a 1280x720 BGGR mode, tightly packed (padding dropped).
std::vector<uint8_t> grab(OCCamera *camera)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(oc_camera_start_capture(camera));
    OCBuffer b{};
    EXPECT_TRUE(oc_camera_capture_buffer(camera, &b));
    const uint32_t pitch = b.bytes_per_line;
    EXPECT_GE(pitch, 1280u);
    for (uint32_t y = 0; y < 720; ++y)
        out.insert(out.end(), b.data + size_t{y} * pitch, b.data + size_t{y} * pitch + 1280);
    oc_camera_release_buffer(camera, b.index);
    oc_camera_stop_capture(camera);
    return out;
}

double mean(const std::vector<uint8_t> &frame)
{
    double sum = 0;
    for (uint8_t v : frame)
        sum += v;
    return sum / double(frame.size());
}

// Manual exposure and gain scale the light; gain also adds grain; automatic ones settle on the
// default brightness. The lens position blurs; a one-shot focus brings the page back into
// focus, but not while continuous focus is on (drivers ignore the trigger then).
TEST(Emulator, ControlsChangeThePicture)
{
    REQUIRE_EMULATOR();
    RearCamera rear;
    OCCamera *camera = rear.camera.get();
    const std::vector<uint8_t> plain = grab(camera);
    const double base = mean(plain), base_sharpness = sharpness(plain.data(), 1280, 720);

    rear.set(V4L2_CID_EXPOSURE, 500); // still automatic: no change
    EXPECT_EQ(grab(camera), plain);
    rear.set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
    EXPECT_NEAR(mean(grab(camera)), base / 2, base * 0.05);
    rear.set(V4L2_CID_EXPOSURE, 1000);
    rear.set(V4L2_CID_AUTOGAIN, 0);
    rear.set(V4L2_CID_GAIN, 8);
    EXPECT_NEAR(mean(grab(camera)), base / 2, base * 0.05);
    // Four times the gain for a quarter of the exposure: as bright, but grainy.
    rear.set(V4L2_CID_EXPOSURE, 250);
    rear.set(V4L2_CID_GAIN, 64);
    const std::vector<uint8_t> grainy = grab(camera);
    EXPECT_NEAR(mean(grainy), base, base * 0.05);
    EXPECT_GT(sharpness(grainy.data(), 1280, 720), 1.2 * base_sharpness);
    rear.set(V4L2_CID_EXPOSURE, 1000);
    rear.set(V4L2_CID_GAIN, 16);
    EXPECT_EQ(grab(camera), plain);

    rear.set(V4L2_CID_FOCUS_ABSOLUTE, 0);
    const double blurred = sharpness(grab(camera).data(), 1280, 720);
    EXPECT_LT(blurred * 2, base_sharpness);
    rear.set(V4L2_CID_FOCUS_AUTO, 1);
    rear.set(V4L2_CID_AUTO_FOCUS_START, 1);
    EXPECT_EQ(sharpness(grab(camera).data(), 1280, 720), blurred);
    rear.set(V4L2_CID_FOCUS_AUTO, 0);
    rear.set(V4L2_CID_AUTO_FOCUS_START, 1);
    EXPECT_EQ(grab(camera), plain);
}

// Lines padded as a driver with a line alignment does, and the scene under a coloured light.
TEST(Emulator, PaddedLinesAndTintedLight)
{
    REQUIRE_EMULATOR();
    ScopedEnv pad("QUIREL_EMU_PAD_LINES", "64");
    ScopedEnv tint("QUIREL_EMU_TINT", "1.0,0.5,0.25");
    RearCamera rear;
    OCCamera *camera = rear.camera.get();
    EXPECT_EQ(oc_camera_get_bytes_per_line(camera), 1280u + 64u);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(rear.nodes.video_fd, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.sizeimage, (1280u + 64u) * 720u);

    ASSERT_TRUE(oc_camera_start_capture(camera));
    OCBuffer b{};
    ASSERT_TRUE(oc_camera_capture_buffer(camera, &b));
    // The white corner under the light: blue, green, red of one BGGR cell; padding is zero.
    EXPECT_EQ(b.data[0], 64);
    EXPECT_EQ(b.data[1], 128);
    EXPECT_EQ(b.data[1280 + 64 + 1], 255);
    EXPECT_EQ(b.data[1280], 0);
    EXPECT_EQ(b.data[1280 + 63], 0);
    oc_camera_release_buffer(camera, b.index);
    oc_camera_stop_capture(camera);
}

// After boot no sensor is linked to the bridge; linked, the bridge passes a stream only when
// its pads agree with the sensor and the capture node, and adjusts nothing itself.
TEST(Emulator, BridgeRefusesAStreamWhoseFormatsDisagree)
{
    REQUIRE_EMULATOR();
    if (!emulated_graph().bridged)
        GTEST_SKIP() << "the default graph has no bridge";
    ScopedEnv boot("QUIREL_EMU_MEDIA", "pinephone");
    const EmulatedGraph &g = emulated_graph();
    SensorNodes nodes(rear_subdev);
    ASSERT_NE(nodes.device, nullptr);
    OCDevice *d = nodes.device;
    const auto pad = [&](const char *name) { return pad_of(d, name); };
    EXPECT_EQ(oc_device_find_link_between(d, pad(g.rear), pad(g.sensor_sink))->flags, 0u);

    std::unique_ptr<OCCamera, decltype(&oc_camera_free)> camera{
        oc_camera_new(nodes.video_fd, nodes.subdev_fd), &oc_camera_free};
    OCCameraMode m{OC_PIXEL_FMT_BGGR8, {1, 30}, 1280, 720};
    ASSERT_TRUE(oc_camera_set_mode(camera.get(), &m));
    CaptureOutput err(2);
    EXPECT_FALSE(oc_camera_start_capture(camera.get())); // not linked
    ASSERT_TRUE(oc_device_setup_link(d, pad(g.rear), pad(g.sensor_sink), true));
    EXPECT_FALSE(oc_camera_start_capture(camera.get())); // bridge still at the full frame
    EXPECT_EQ(err.text(), "OCCamera: VIDIOC_STREAMON error 32, Broken pipe\n"
                          "OCCamera: VIDIOC_STREAMON error 32, Broken pipe\n");
    ASSERT_TRUE(set_mode_on_path(camera.get(), &m));
    EXPECT_TRUE(oc_camera_start_capture(camera.get()));
    EXPECT_TRUE(oc_camera_stop_capture(camera.get()));
}

} // namespace

namespace {

// A portrait page for the scene: white, with a black band along its top.
std::string write_page(const std::string &dir)
{
    const std::string path = dir + "/page.pgm";
    FILE *f = fopen(path.c_str(), "wb");
    fprintf(f, "P5\n120 170\n255\n");
    for (int y = 0; y < 170; ++y) {
        for (int x = 0; x < 120; ++x)
            fputc(y < 20 ? 0 : 255, f);
    }
    fclose(f);
    return path;
}

} // namespace

// With a scene, the frames show the page from the pose the FIFO gives, each frame's pose in the
// request log. Frames flow before anyone writes; a bad line is reported and changes nothing.
TEST(Emulator, SceneFollowsThePoseFifo)
{
    REQUIRE_EMULATOR();
    const std::string dir = testing::TempDir() + "scene-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo_path = dir + "/pose";
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    RequestLog log;
    ScopedEnv scene("QUIREL_EMU_SCENE", write_page(dir));
    ScopedEnv fifo("QUIREL_EMU_POSE_FIFO", fifo_path);
    RearCamera rear;
    OCCamera *camera = rear.camera.get();
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(oc_camera_start_capture(camera));
    auto frame_mean = [&] {
        OCBuffer b{};
        EXPECT_TRUE(oc_camera_capture_buffer(camera, &b));
        double sum = 0;
        for (uint32_t y = 0; y < 720; ++y) {
            for (uint32_t x = 0; x < 1280; ++x)
                sum += b.data[size_t{y} * b.bytes_per_line + x];
        }
        oc_camera_release_buffer(camera, b.index);
        return sum / (1280.0 * 720.0);
    };
    const double near = frame_mean();
    EXPECT_EQ(frame_mean(), near); // a still hand: the same frame again

    CaptureOutput err(2);
    {
        const int w = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(w, 0);
        const std::string lines = "dist=3 zoom=2\ndist=3 light=0.5\n";
        ASSERT_EQ(write(w, lines.data(), lines.size()), ssize_t(lines.size()));
        close(w);
    }
    // Farther and darker: more of the darker table, and all of it in half the light.
    double far = near;
    for (int i = 0; i < 300 && far > 0.6 * near; ++i)
        far = frame_mean();
    oc_camera_stop_capture(camera);
    EXPECT_LT(far, 0.6 * near);
    EXPECT_EQ(err.text(), "emulator: pose line ignored: dist=3 zoom=2: unknown word \"zoom=2\"\n");
    const std::string text = log.text();
    EXPECT_NE(text.find("scene: pose 1 x=0.0000 y=0.0000 dist=3.0000 roll=0.000 tilt=0.000 "
                        "shake=0.000 light=0.500 glare=0.000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" 1280x720 x=0.0000 y=0.0000 dist=1.5000 "), std::string::npos);
    EXPECT_NE(text.find(" 1280x720 x=0.0000 y=0.0000 dist=3.0000 "), std::string::npos);
    unlink(fifo_path.c_str());
    unlink((dir + "/page.pgm").c_str());
    rmdir(dir.c_str());
}

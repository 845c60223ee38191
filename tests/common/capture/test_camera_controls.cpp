#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sched.h>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "camera.h"
#include "capture_output.h"
#include "emulated.h"
#include "glib_log.h"

namespace {

using CameraPtr = std::unique_ptr<OCCamera, decltype(&oc_camera_free)>;

TEST(ControlNames, TablesNameIdsAndTypes)
{
    struct Case {
        uint32_t id;
        const char *name;
    };
    const Case ids[] = {{V4L2_CID_BRIGHTNESS, "BRIGHTNESS"},
                        {0x980910, "GAMMA"}, // shared with WHITENESS
                        {V4L2_CID_GAIN, "GAIN"},
                        {V4L2_CID_LASTP1, "LASTP1"},
                        {V4L2_CID_CAMERA_CLASS, "CAMERA_CLASS"},
                        {V4L2_CID_3A_LOCK, "3A_LOCK"},
                        {V4L2_CID_FLASH_READY, "FLASH_READY"},
                        {V4L2_CID_ANALOGUE_GAIN, "UNKNOWN"},
                        {0, "UNKNOWN"}};
    for (const Case &c : ids)
        EXPECT_STREQ(oc_control_id_to_str(c.id), c.name) << std::hex << c.id;

    const Case types[] = {{1, "INTEGER"},      {2, "BOOLEAN"},    {3, "MENU"},   {4, "BUTTON"},
                          {5, "INTEGER64"},    {6, "CTRL_CLASS"}, {7, "STRING"}, {8, "BITMASK"},
                          {9, "INTEGER_MENU"}, {256, "U8"},       {257, "U16"},  {258, "U32"},
                          {10, "UNKNOWN"},     {259, "UNKNOWN"}};
    for (const Case &c : types)
        EXPECT_STREQ(oc_control_type_to_str(c.id), c.name) << c.id;
}

class Controls : public testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_EMULATOR();
        nodes_ = std::make_unique<SensorNodes>(rear_subdev);
        camera_.reset(oc_camera_new(nodes_->video_fd, nodes_->subdev_fd));
        ASSERT_NE(camera_, nullptr);
    }
    void TearDown() override
    {
        camera_.reset();
        nodes_.reset();
    }
    OCCamera *camera() { return camera_.get(); }

private:
    std::unique_ptr<SensorNodes> nodes_;
    CameraPtr camera_{nullptr, &oc_camera_free};
};

TEST_F(Controls, ListComesInReverseKernelOrder)
{
    CaptureOutput err(2);
    OCControlList *list = oc_camera_list_controls(camera());
    std::vector<std::string> names;
    for (OCControlList *n = list; n != nullptr; n = oc_control_list_next(n))
        names.push_back(oc_control_list_get(n)->name);
    oc_control_list_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Auto Focus, Start", "Focus, Automatic Continuous", "Focus, Absolute",
                         "Auto Exposure", "Camera Controls", "Vertical Flip", "Horizontal Flip",
                         "Gain", "Gain, Automatic", "Exposure", "User Controls"}));
    EXPECT_EQ(err.text(), ""); // the end of the list is no error

    GlibLog glib;
    EXPECT_EQ(oc_control_list_get(nullptr), nullptr);
    EXPECT_EQ(oc_control_list_next(nullptr), nullptr);
    EXPECT_EQ(glib.text(), "oc_control_list_get: assertion 'list' failed\n"
                           "oc_control_list_next: assertion 'list' failed\n");
}

TEST_F(Controls, QueryFillsTheControlOrOnlyTestsForIt)
{
    OCControl c{};
    ASSERT_TRUE(oc_camera_query_control(camera(), V4L2_CID_GAIN, &c));
    EXPECT_EQ(c.id, uint32_t{V4L2_CID_GAIN});
    EXPECT_EQ(c.type, uint32_t{V4L2_CTRL_TYPE_INTEGER});
    EXPECT_STREQ(c.name, "Gain");
    EXPECT_EQ(c.min, 0);
    EXPECT_EQ(c.max, 1023);
    EXPECT_EQ(c.step, 1);
    EXPECT_EQ(c.default_value, 16);
    EXPECT_EQ(c.element_count, 1u);

    CaptureOutput err(2);
    EXPECT_TRUE(oc_camera_query_control(camera(), V4L2_CID_EXPOSURE, nullptr));
    EXPECT_FALSE(oc_camera_query_control(camera(), V4L2_CID_ANALOGUE_GAIN, nullptr));
    EXPECT_EQ(err.text(), "");
}

TEST_F(Controls, ValuesTravelAsTheDriverAdjustsThem)
{
    EXPECT_TRUE(oc_camera_control_set_int32(camera(), V4L2_CID_GAIN, 300));
    EXPECT_EQ(oc_camera_control_get_int32(camera(), V4L2_CID_GAIN), 300);

    int32_t value = 5000;
    EXPECT_TRUE(oc_camera_control_try_int32(camera(), V4L2_CID_GAIN, &value));
    EXPECT_EQ(value, 1023);
    EXPECT_EQ(oc_camera_control_get_int32(camera(), V4L2_CID_GAIN), 300); // trying stores nothing

    EXPECT_TRUE(oc_camera_control_set_bool(camera(), V4L2_CID_FOCUS_AUTO, true));
    EXPECT_TRUE(oc_camera_control_get_bool(camera(), V4L2_CID_FOCUS_AUTO));
    EXPECT_TRUE(oc_camera_control_set_bool(camera(), V4L2_CID_FOCUS_AUTO, false));
    EXPECT_FALSE(oc_camera_control_get_bool(camera(), V4L2_CID_FOCUS_AUTO));
    bool flag = true;
    EXPECT_TRUE(oc_camera_control_try_boolean(camera(), V4L2_CID_HFLIP, &flag));
    EXPECT_TRUE(flag);

    // Missing controls fail quietly; reads of them give 0.
    CaptureOutput err(2);
    EXPECT_FALSE(oc_camera_control_set_int32(camera(), V4L2_CID_ANALOGUE_GAIN, 1));
    EXPECT_EQ(oc_camera_control_get_int32(camera(), V4L2_CID_ANALOGUE_GAIN), 0);
    EXPECT_FALSE(oc_camera_control_get_bool(camera(), V4L2_CID_ANALOGUE_GAIN));
    EXPECT_FALSE(oc_camera_control_try_int32(camera(), V4L2_CID_ANALOGUE_GAIN, &value));
    EXPECT_EQ(err.text(), "");
}

TEST_F(Controls, BackgroundWritesReachTheSensor)
{
    RequestLog log;
    EXPECT_TRUE(oc_camera_check_task_complete(camera(), 0));
    const pid_t gain = oc_camera_control_set_int32_bg(camera(), V4L2_CID_GAIN, 77);
    const pid_t focus = oc_camera_control_set_bool_bg(camera(), V4L2_CID_AUTO_FOCUS_START, true);
    ASSERT_GT(gain, 0);
    ASSERT_GT(focus, 0);
    EXPECT_NE(gain, getpid());
    oc_camera_wait_bg_tasks(camera());
    EXPECT_EQ(oc_camera_control_get_int32(camera(), V4L2_CID_GAIN), 77);
    const std::string text = log.text();
    EXPECT_NE(text.find("v4l-subdev0 S_EXT_CTRLS 0x00980913 77\n"), std::string::npos) << text;
    EXPECT_NE(text.find("v4l-subdev0 S_EXT_CTRLS 0x009a091c 0\n"), std::string::npos) << text;
}

// Waits until the child has ended, without reaping it.
void wait_ended(pid_t pid)
{
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST_F(Controls, AFinishedTaskStaysFinished)
{
    const pid_t pid = oc_camera_control_set_int32_bg(camera(), V4L2_CID_EXPOSURE, 500);
    ASSERT_GT(pid, 0);
    wait_ended(pid);
    EXPECT_TRUE(oc_camera_check_task_complete(camera(), pid));
    EXPECT_TRUE(oc_camera_check_task_complete(camera(), pid));
}

// A focus task reaped by someone else (a later write's slot search, a child watch) has
// finished: "no such child" must not leave focusing blocked for good.
TEST_F(Controls, ATaskReapedElsewhereCountsAsFinished)
{
    const pid_t pid = oc_camera_control_set_bool_bg(camera(), V4L2_CID_FOCUS_AUTO, true);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_TRUE(oc_camera_check_task_complete(camera(), pid));
}

// A write the driver refuses is a failed task: its exit status says so.
TEST_F(Controls, ARefusedBackgroundWriteFails)
{
    struct Case {
        uint32_t id;
        int32_t value;
        int status;
    };
    const Case cases[] = {{V4L2_CID_GAIN, 40, 0},
                          {V4L2_CID_ANALOGUE_GAIN, 40, 1}, // not a control of this sensor
                          {V4L2_CID_EXPOSURE_AUTO, 7, 1}}; // outside the menu
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const pid_t pid = oc_camera_control_set_int32_bg(camera(), c.id, c.value);
        ASSERT_GT(pid, 0);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        EXPECT_EQ(info.si_code, CLD_EXITED);
        EXPECT_EQ(info.si_status, c.status);
        EXPECT_TRUE(oc_camera_check_task_complete(camera(), pid));
    }
}

// Eight writes hold every slot, each blocked in the emulated sensor until the test lets one
// through a FIFO; the ninth must wait for one of them.
TEST_F(Controls, NinthBackgroundWriteWaitsForASlot)
{
    const std::string gate = testing::TempDir() + "emu-gate-" + std::to_string(getpid());
    unlink(gate.c_str());
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // Held open for both ends, so the writers' opens never block and bytes are never lost.
    const int gate_fd = open(gate.c_str(), O_RDWR);
    ASSERT_GE(gate_fd, 0);
    RequestLog log;
    ScopedEnv gated("QUIREL_EMU_CTRL_GATE", gate);

    std::set<pid_t> pids;
    for (int i = 0; i < MAX_BG_TASKS; ++i)
        pids.insert(oc_camera_control_set_int32_bg(camera(), V4L2_CID_EXPOSURE, 100 + i));
    EXPECT_EQ(pids.size(), size_t{MAX_BG_TASKS});
    EXPECT_EQ(pids.count(0), 0u);

    auto ninth = std::async(std::launch::async, [&] {
        return oc_camera_control_set_int32_bg(camera(), V4L2_CID_EXPOSURE, 200);
    });
    // Cannot be awaited: a wrong implementation returns at once, a right one never does.
    EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(log.text(), "");

    ASSERT_EQ(write(gate_fd, "x", 1), 1);
    const pid_t pid = ninth.get();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pids.count(pid), 0u);
    EXPECT_TRUE(oc_camera_check_task_complete(camera(), 0));

    ASSERT_EQ(write(gate_fd, "xxxxxxxx", 8), 8);
    oc_camera_wait_bg_tasks(camera());
    std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), MAX_BG_TASKS + 1) << text;
    close(gate_fd);
    unlink(gate.c_str());
}

// The program has children of its own (the post-process script, watched through GLib): a
// task waiting for a free slot must reap only the camera's tasks and leave their exit status.
TEST_F(Controls, WaitingForASlotLeavesOtherChildrenAlone)
{
    // Tasks that run until their pipe has a byte for each.
    int hold[2], keep[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(keep), 0);
    const auto task = [&](int fd) {
        const pid_t pid = fork();
        if (pid == 0) {
            char byte;
            _exit(read(fd, &byte, 1) == 1 ? 0 : 1);
        }
        return pid;
    };
    for (int i = 0; i < MAX_BG_TASKS; ++i)
        oc_camera_add_bg_task(camera(), task(hold[0]));
    const pid_t script = fork();
    if (script == 0)
        _exit(7);
    wait_ended(script);

    // The ninth task runs on: only the end of one of the eight frees a slot.
    const pid_t ninth = task(keep[0]);
    auto added = std::async(std::launch::async, [&] { oc_camera_add_bg_task(camera(), ninth); });
    ASSERT_EQ(write(hold[1], "x", 1), 1);
    added.get();

    int status = 0;
    EXPECT_EQ(waitpid(script, &status, WNOHANG), script);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    ASSERT_EQ(write(hold[1], "xxxxxxx", 7), 7);
    ASSERT_EQ(write(keep[1], "x", 1), 1);
    oc_camera_wait_bg_tasks(camera());
    for (int fd : {hold[0], hold[1], keep[0], keep[1]})
        close(fd);
}

// Process ids are reused: a new task that gets the id of one reaped earlier is running, not
// finished. A fresh pid namespace (root only) hands out a chosen id again.
TEST_F(Controls, ANewTaskWithAReusedIdIsNotFinished)
{
    // Named here: inside the namespace the test's own id is not visible.
    const std::string gate = testing::TempDir() + "emu-gate3-" + std::to_string(getpid());
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) == -1)
            _exit(77);
        const pid_t init = fork();
        if (init != 0) {
            int status = 0;
            waitpid(init, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        // Pid 1 of the namespace: its children get 2, 3, ... unless told otherwise.
        unlink(gate.c_str());
        if (mkfifo(gate.c_str(), 0600) == -1)
            _exit(3);
        const int gate_fd = open(gate.c_str(), O_RDWR);
        SensorNodes nodes(rear_subdev);
        OCCamera *cam = oc_camera_new(nodes.video_fd, nodes.subdev_fd);
        const pid_t first = oc_camera_control_set_int32_bg(cam, V4L2_CID_EXPOSURE, 10);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT);
        // The next write reaps the first task while looking for a slot.
        oc_camera_control_set_int32_bg(cam, V4L2_CID_EXPOSURE, 11);
        FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (last == nullptr)
            _exit(77);
        fprintf(last, "%d", first - 1);
        fclose(last);
        setenv("QUIREL_EMU_CTRL_GATE", gate.c_str(), 1);
        const pid_t again = oc_camera_control_set_int32_bg(cam, V4L2_CID_EXPOSURE, 12);
        const bool finished = oc_camera_check_task_complete(cam, again);
        [[maybe_unused]] ssize_t w = write(gate_fd, "x", 1);
        oc_camera_free(cam);
        unlink(gate.c_str());
        if (again != first)
            _exit(77);
        _exit(finished ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no pid namespace to reuse an id in";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the new task looked finished";
}

// Ids reaped by someone else leave no child to wait for: adding a task must not hang.
TEST_F(Controls, StaleSlotsAreReused)
{
    for (int i = 0; i < MAX_BG_TASKS; ++i) {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        oc_camera_add_bg_task(camera(), child);
    }
    const pid_t pid = oc_camera_control_set_int32_bg(camera(), V4L2_CID_EXPOSURE, 321);
    EXPECT_GT(pid, 0);
    oc_camera_wait_bg_tasks(camera());
    EXPECT_EQ(oc_camera_control_get_int32(camera(), V4L2_CID_EXPOSURE), 321);
}

} // namespace

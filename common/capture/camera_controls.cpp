/*
 * Reads, tests and writes V4L2 controls on a camera's sensor node, or on its video node when it
 * has no sensor node. Direct calls pack one 32-bit value into an extended-control request, run the
 * ioctl and hand back what the driver left in it. Background writes run the same set request in a
 * forked child, whose id goes into one of the eight slots of the camera object, where zero means
 * free. A slot is reclaimed by a later write, by a completion check or by the wait for all tasks.
 * The slots have no lock, so calls on one camera must stay on one thread.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include <sys/syscall.h>
#include <sys/wait.h>

#include "camera.h"
#include "camera_private.h"
#include "glib_checks.h"
#include "xioctl.h"

namespace {

struct NameRow {
    uint32_t value;
    const char *name;
};

// GAMMA and WHITENESS share one id; the first row wins, so lookups say GAMMA.
constexpr NameRow control_id_names[] = {
    {V4L2_CID_BRIGHTNESS, "BRIGHTNESS"},
    {V4L2_CID_CONTRAST, "CONTRAST"},
    {V4L2_CID_SATURATION, "SATURATION"},
    {V4L2_CID_HUE, "HUE"},
    {V4L2_CID_AUDIO_VOLUME, "AUDIO_VOLUME"},
    {V4L2_CID_AUDIO_BALANCE, "AUDIO_BALANCE"},
    {V4L2_CID_AUDIO_BASS, "AUDIO_BASS"},
    {V4L2_CID_AUDIO_TREBLE, "AUDIO_TREBLE"},
    {V4L2_CID_AUDIO_MUTE, "AUDIO_MUTE"},
    {V4L2_CID_AUDIO_LOUDNESS, "AUDIO_LOUDNESS"},
    {V4L2_CID_BLACK_LEVEL, "BLACK_LEVEL"},
    {V4L2_CID_AUTO_WHITE_BALANCE, "AUTO_WHITE_BALANCE"},
    {V4L2_CID_DO_WHITE_BALANCE, "DO_WHITE_BALANCE"},
    {V4L2_CID_RED_BALANCE, "RED_BALANCE"},
    {V4L2_CID_BLUE_BALANCE, "BLUE_BALANCE"},
    {V4L2_CID_GAMMA, "GAMMA"},
    {V4L2_CID_WHITENESS, "WHITENESS"},
    {V4L2_CID_EXPOSURE, "EXPOSURE"},
    {V4L2_CID_AUTOGAIN, "AUTOGAIN"},
    {V4L2_CID_GAIN, "GAIN"},
    {V4L2_CID_HFLIP, "HFLIP"},
    {V4L2_CID_VFLIP, "VFLIP"},
    {V4L2_CID_POWER_LINE_FREQUENCY, "POWER_LINE_FREQUENCY"},
    {V4L2_CID_HUE_AUTO, "HUE_AUTO"},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "WHITE_BALANCE_TEMPERATURE"},
    {V4L2_CID_SHARPNESS, "SHARPNESS"},
    {V4L2_CID_BACKLIGHT_COMPENSATION, "BACKLIGHT_COMPENSATION"},
    {V4L2_CID_CHROMA_AGC, "CHROMA_AGC"},
    {V4L2_CID_COLOR_KILLER, "COLOR_KILLER"},
    {V4L2_CID_COLORFX, "COLORFX"},
    {V4L2_CID_AUTOBRIGHTNESS, "AUTOBRIGHTNESS"},
    {V4L2_CID_BAND_STOP_FILTER, "BAND_STOP_FILTER"},
    {V4L2_CID_ROTATE, "ROTATE"},
    {V4L2_CID_BG_COLOR, "BG_COLOR"},
    {V4L2_CID_CHROMA_GAIN, "CHROMA_GAIN"},
    {V4L2_CID_ILLUMINATORS_1, "ILLUMINATORS_1"},
    {V4L2_CID_ILLUMINATORS_2, "ILLUMINATORS_2"},
    {V4L2_CID_MIN_BUFFERS_FOR_CAPTURE, "MIN_BUFFERS_FOR_CAPTURE"},
    {V4L2_CID_MIN_BUFFERS_FOR_OUTPUT, "MIN_BUFFERS_FOR_OUTPUT"},
    {V4L2_CID_ALPHA_COMPONENT, "ALPHA_COMPONENT"},
    {V4L2_CID_COLORFX_CBCR, "COLORFX_CBCR"},
    {V4L2_CID_LASTP1, "LASTP1"},
    {V4L2_CID_USER_MEYE_BASE, "USER_MEYE_BASE"},
    {V4L2_CID_USER_BTTV_BASE, "USER_BTTV_BASE"},
    {V4L2_CID_USER_S2255_BASE, "USER_S2255_BASE"},
    {V4L2_CID_USER_SI476X_BASE, "USER_SI476X_BASE"},
    {V4L2_CID_USER_TI_VPE_BASE, "USER_TI_VPE_BASE"},
    {V4L2_CID_USER_SAA7134_BASE, "USER_SAA7134_BASE"},
    {V4L2_CID_USER_ADV7180_BASE, "USER_ADV7180_BASE"},
    {V4L2_CID_USER_TC358743_BASE, "USER_TC358743_BASE"},
    {V4L2_CID_USER_MAX217X_BASE, "USER_MAX217X_BASE"},
    {V4L2_CID_USER_IMX_BASE, "USER_IMX_BASE"},
    {V4L2_CID_CAMERA_CLASS_BASE, "CAMERA_CLASS_BASE"},
    {V4L2_CID_CAMERA_CLASS, "CAMERA_CLASS"},
    {V4L2_CID_EXPOSURE_AUTO, "EXPOSURE_AUTO"},
    {V4L2_CID_EXPOSURE_ABSOLUTE, "EXPOSURE_ABSOLUTE"},
    {V4L2_CID_EXPOSURE_AUTO_PRIORITY, "EXPOSURE_AUTO_PRIORITY"},
    {V4L2_CID_PAN_RELATIVE, "PAN_RELATIVE"},
    {V4L2_CID_TILT_RELATIVE, "TILT_RELATIVE"},
    {V4L2_CID_PAN_RESET, "PAN_RESET"},
    {V4L2_CID_TILT_RESET, "TILT_RESET"},
    {V4L2_CID_PAN_ABSOLUTE, "PAN_ABSOLUTE"},
    {V4L2_CID_TILT_ABSOLUTE, "TILT_ABSOLUTE"},
    {V4L2_CID_FOCUS_ABSOLUTE, "FOCUS_ABSOLUTE"},
    {V4L2_CID_FOCUS_RELATIVE, "FOCUS_RELATIVE"},
    {V4L2_CID_FOCUS_AUTO, "FOCUS_AUTO"},
    {V4L2_CID_ZOOM_ABSOLUTE, "ZOOM_ABSOLUTE"},
    {V4L2_CID_ZOOM_RELATIVE, "ZOOM_RELATIVE"},
    {V4L2_CID_ZOOM_CONTINUOUS, "ZOOM_CONTINUOUS"},
    {V4L2_CID_PRIVACY, "PRIVACY"},
    {V4L2_CID_IRIS_ABSOLUTE, "IRIS_ABSOLUTE"},
    {V4L2_CID_IRIS_RELATIVE, "IRIS_RELATIVE"},
    {V4L2_CID_AUTO_EXPOSURE_BIAS, "AUTO_EXPOSURE_BIAS"},
    {V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE, "AUTO_N_PRESET_WHITE_BALANCE"},
    {V4L2_CID_WIDE_DYNAMIC_RANGE, "WIDE_DYNAMIC_RANGE"},
    {V4L2_CID_IMAGE_STABILIZATION, "IMAGE_STABILIZATION"},
    {V4L2_CID_ISO_SENSITIVITY, "ISO_SENSITIVITY"},
    {V4L2_CID_ISO_SENSITIVITY_AUTO, "ISO_SENSITIVITY_AUTO"},
    {V4L2_CID_EXPOSURE_METERING, "EXPOSURE_METERING"},
    {V4L2_CID_SCENE_MODE, "SCENE_MODE"},
    {V4L2_CID_3A_LOCK, "3A_LOCK"},
    {V4L2_CID_AUTO_FOCUS_START, "AUTO_FOCUS_START"},
    {V4L2_CID_AUTO_FOCUS_STOP, "AUTO_FOCUS_STOP"},
    {V4L2_CID_AUTO_FOCUS_STATUS, "AUTO_FOCUS_STATUS"},
    {V4L2_CID_AUTO_FOCUS_RANGE, "AUTO_FOCUS_RANGE"},
    {V4L2_CID_PAN_SPEED, "PAN_SPEED"},
    {V4L2_CID_TILT_SPEED, "TILT_SPEED"},
    {V4L2_CID_FLASH_LED_MODE, "FLASH_LED_MODE"},
    {V4L2_CID_FLASH_STROBE_SOURCE, "FLASH_STROBE_SOURCE"},
    {V4L2_CID_FLASH_STROBE, "FLASH_STROBE"},
    {V4L2_CID_FLASH_STROBE_STOP, "FLASH_STROBE_STOP"},
    {V4L2_CID_FLASH_STROBE_STATUS, "FLASH_STROBE_STATUS"},
    {V4L2_CID_FLASH_TIMEOUT, "FLASH_TIMEOUT"},
    {V4L2_CID_FLASH_INTENSITY, "FLASH_INTENSITY"},
    {V4L2_CID_FLASH_TORCH_INTENSITY, "FLASH_TORCH_INTENSITY"},
    {V4L2_CID_FLASH_INDICATOR_INTENSITY, "FLASH_INDICATOR_INTENSITY"},
    {V4L2_CID_FLASH_FAULT, "FLASH_FAULT"},
    {V4L2_CID_FLASH_CHARGE, "FLASH_CHARGE"},
    {V4L2_CID_FLASH_READY, "FLASH_READY"},
};
// Adding or removing a row means changing this count too; a row lost by accident stops the build.
static_assert(std::size(control_id_names) == 99);

constexpr NameRow control_type_names[] = {
    {V4L2_CTRL_TYPE_INTEGER, "INTEGER"},
    {V4L2_CTRL_TYPE_BOOLEAN, "BOOLEAN"},
    {V4L2_CTRL_TYPE_MENU, "MENU"},
    {V4L2_CTRL_TYPE_INTEGER_MENU, "INTEGER_MENU"},
    {V4L2_CTRL_TYPE_BITMASK, "BITMASK"},
    {V4L2_CTRL_TYPE_BUTTON, "BUTTON"},
    {V4L2_CTRL_TYPE_INTEGER64, "INTEGER64"},
    {V4L2_CTRL_TYPE_STRING, "STRING"},
    {V4L2_CTRL_TYPE_CTRL_CLASS, "CTRL_CLASS"},
    {V4L2_CTRL_TYPE_U8, "U8"},
    {V4L2_CTRL_TYPE_U16, "U16"},
    {V4L2_CTRL_TYPE_U32, "U32"},
};

// Scans from the top and returns the first match, so row order matters where two ids are equal.
// The result is a string literal and never null: a value without a row gives "UNKNOWN".
template <size_t N> const char *lookup(const NameRow (&rows)[N], uint32_t value)
{
    for (const NameRow &row : rows) {
        if (row.value == value)
            return row.name;
    }
    return "UNKNOWN";
}

// With these flags in the id, the driver answers for the next control above that id instead of the
// id itself, with compound controls included beside the plain ones.
constexpr uint32_t next_flags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

// Queries, direct requests and background writes all pick their descriptor here, so a control that
// was listed is also read and written on the same node.
int control_fd(const OCCamera *camera)
{
    return oc_camera_is_subdev(camera) ? camera->subdev_fd : camera->video_fd;
}

// Leaves nothing in the record pointing into q. The driver reports limits, step and default as
// 64-bit numbers; the narrowing casts keep those that fit int32_t unchanged, for example a range
// of -64 to 64.
void copy_control(const v4l2_query_ext_ctrl &q, OCControl *control)
{
    control->id = q.id;
    control->type = q.type;
    memcpy(control->name, q.name, sizeof control->name);
    // Guarantees a terminated string even if the source used all 32 bytes, so at most 31
    // characters remain.
    control->name[sizeof control->name - 1] = '\0';
    control->min = static_cast<int32_t>(q.minimum);
    control->max = static_cast<int32_t>(q.maximum);
    control->step = static_cast<int32_t>(q.step);
    control->default_value = static_cast<int32_t>(q.default_value);
    control->flags = q.flags;
    control->element_size = q.elem_size;
    control->element_count = q.elems;
    control->dimensions_count = q.nr_of_dims;
    // All four places are copied whatever the count; the first dimensions_count of them carry
    // meaning, and a plain scalar control has a count of zero.
    for (size_t i = 0; i < std::size(control->dimensions); ++i)
        control->dimensions[i] = q.dims[i];
}

// One 32-bit control in an extended-control request; the request points at its own member,
// so it is neither copied nor moved.
struct SingleControl {
    v4l2_ext_control control{};
    v4l2_ext_controls controls{};

    SingleControl(uint32_t id, int32_t value)
    {
        control.id = id;
        control.value = value;
        // Zero is V4L2_CTRL_WHICH_CUR_VAL: the request addresses the control's current value, not
        // its default.
        controls.which = 0;
        controls.count = 1;
        // The driver follows this pointer during the ioctl, so the object must outlive the call.
        controls.controls = &control;
    }
    SingleControl(const SingleControl &) = delete;
    SingleControl &operator=(const SingleControl &) = delete;
};

// Shared path of get, try and set. The value goes in with the request and is replaced by the
// driver's answer on success, so a driver that limits 120 to a maximum of 100 leaves 100 there. On
// failure it keeps what the caller passed, and errno is still that of the ioctl.
bool control_request(OCCamera *camera, unsigned long request, uint32_t id, int32_t *value)
{
    SingleControl c(id, *value);
    if (xioctl(control_fd(camera), request, &c.controls) == -1)
        return false;
    *value = c.control.value;
    return true;
}

pid_t set_in_background(OCCamera *camera, uint32_t id, int32_t value)
{
    // Request and descriptor are prepared before the fork, so the child has its own copy and
    // nothing left to do but the ioctl.
    SingleControl c(id, value);
    const int fd = control_fd(camera);
    const pid_t pid = fork();
    if (pid == -1)
        return 0;
    // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
    // inherited from the parent; a normal exit could write buffered output twice.
    if (pid == 0) {
        // The exit status is the task's result: a write the driver refuses is a failed task.
        _exit(xioctl(fd, VIDIOC_S_EXT_CTRLS, &c.controls) == -1 ? 1 : 0);
    }
    // The child is already running here. With eight earlier tasks unfinished, this call blocks the
    // parent until a slot frees up, while the new write goes ahead.
    oc_camera_add_bg_task(camera, pid);
    return pid;
}

// An id of 0 would match a free slot, so callers must sort out 0 first.
bool in_slot(const OCCamera *camera, pid_t pid)
{
    return std::find(camera->child_bg_pids.begin(), camera->child_bg_pids.end(), pid) !=
           camera->child_bg_pids.end();
}

void clear_slot(OCCamera *camera, pid_t pid)
{
    for (pid_t &slot : camera->child_bg_pids) {
        if (slot == pid)
            slot = 0;
    }
}

// Non-blocking reap of one of our own tasks. True when it is gone: it ended (now or earlier,
// reaped by someone else), so its slot may be reused.
bool reap_if_ended(pid_t pid, int *status)
{
    // With WNOHANG a result of 0 means the child still runs. A result equal to pid collects its
    // status, which can happen once per child; ECHILD means it was collected before.
    const pid_t r = waitpid(pid, status, WNOHANG);
    return r == pid || (r == -1 && errno == ECHILD);
}

// Blocks until one of the eight tracked tasks has ended, without reaping it and without
// touching any other child of the process: the program's own children (a script run through
// GLib) must keep their exit status for their own watchers.
void wait_for_any_slot(const OCCamera *camera)
{
    // Expects every slot to be filled. One descriptor per task is collected, and n counts those
    // that were opened and must be closed at the end.
    std::array<pollfd, MAX_BG_TASKS> fds{};
    size_t n = 0;
    bool no_pidfd = false;
    for (pid_t pid : camera->child_bg_pids) {
        // A pidfd refers to the process itself and becomes readable when it ends. Polling several
        // of them waits for whichever child finishes first, which waitpid can't do for a chosen
        // set of ids.
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd == -1) {
            no_pidfd = errno == ENOSYS;
            break; // gone already: the slot search will see it
        }
        fds[n++] = {fd, POLLIN, 0};
    }
    // Polls only when all eight were opened. After an early break one task is already gone, so
    // blocking on the others would delay a slot that can be reused now.
    if (n == fds.size()) {
        while (poll(fds.data(), n, -1) == -1 && errno == EINTR) {
        }
    } else if (no_pidfd) {
        // An old kernel: wait for the oldest task alone.
        siginfo_t info{};
        // WNOWAIT leaves the ended child collectable, so the slot search in oc_camera_add_bg_task
        // can still reap it. A signal restarts the wait.
        while (waitid(P_PID, static_cast<id_t>(camera->child_bg_pids[0]), &info,
                      WEXITED | WNOWAIT) == -1 &&
               errno == EINTR) {
        }
    }
    for (size_t i = 0; i < n; ++i)
        close(fds[i].fd);
}

} // namespace

const char *oc_control_id_to_str(uint32_t id)
{
    return lookup(control_id_names, id);
}

const char *oc_control_type_to_str(uint32_t type)
{
    return lookup(control_type_names, type);
}

// Walks the driver's controls in rising id order and puts each new node in front, so the list
// comes out in falling order: ids 1, 2, 3 give 3, 2, 1. Null means nothing was found. The caller
// frees the list with oc_control_list_free.
OCControlList *oc_camera_list_controls(OCCamera *camera)
{
    OCControlList *list = nullptr;
    v4l2_query_ext_ctrl q{};
    q.id = next_flags;
    while (xioctl(control_fd(camera), VIDIOC_QUERY_EXT_CTRL, &q) != -1) {
        auto *node = new OCControlList{{}, list};
        copy_control(q, &node->control);
        list = node;
        // The answer carries the plain id, without the flags. They are added again before q is
        // cleared, otherwise the next query would return the same control forever.
        const uint32_t next_id = q.id | next_flags;
        q = {};
        q.id = next_id;
    }
    // EINVAL is how the driver says that no further control exists. Another error is reported, and
    // the controls gathered so far are still returned.
    if (errno != EINVAL)
        oc_camera_print_error("VIDIOC_QUERY_EXT_CTRL");
    return list;
}

// The pointer leads into the node and dies with the list; don't free it separately.
OCControl *oc_control_list_get(OCControlList *list)
{
    g_return_val_if_fail(list, nullptr);
    return &list->control;
}

OCControlList *oc_control_list_next(OCControlList *list)
{
    g_return_val_if_fail(list, nullptr);
    return list->next;
}

void oc_control_list_free(OCControlList *list)
{
    // The exchange moves list on to the successor before the old node is deleted, so no freed node
    // is read. A null list is fine.
    while (list != nullptr)
        delete std::exchange(list, list->next);
}

// Asks for exactly this id, without the enumeration flags. A control the driver doesn't know gives
// a quiet false; other errors are also printed.
bool oc_camera_query_control(OCCamera *camera, uint32_t id, OCControl *control)
{
    v4l2_query_ext_ctrl q{};
    q.id = id;
    if (xioctl(control_fd(camera), VIDIOC_QUERY_EXT_CTRL, &q) == -1) {
        if (errno != EINVAL)
            oc_camera_print_error("VIDIOC_QUERY_EXT_CTRL");
        return false;
    }
    // Callers may pass null just to learn whether the control exists.
    if (control != nullptr)
        copy_control(q, control);
    return true;
}

// Lets the driver check and adjust the value without applying it; on success *value holds what a
// set would use.
bool oc_camera_control_try_int32(OCCamera *camera, uint32_t id, int32_t *value)
{
    return control_request(camera, VIDIOC_TRY_EXT_CTRLS, id, value);
}

bool oc_camera_control_set_int32(OCCamera *camera, uint32_t id, int32_t value)
{
    // An adjustment by the driver lands in the local parameter, so the caller must read the
    // control back to see the value in effect.
    return control_request(camera, VIDIOC_S_EXT_CTRLS, id, &value);
}

// Failure also gives 0, so a caller who must tell it from a real 0 should query the control first.
int32_t oc_camera_control_get_int32(OCCamera *camera, uint32_t id)
{
    int32_t value = 0;
    if (!control_request(camera, VIDIOC_G_EXT_CTRLS, id, &value))
        return 0;
    return value;
}

// Converts through 0 and 1, and reads any nonzero answer as true. On failure *value is untouched.
bool oc_camera_control_try_boolean(OCCamera *camera, uint32_t id, bool *value)
{
    int32_t v = *value ? 1 : 0;
    if (!control_request(camera, VIDIOC_TRY_EXT_CTRLS, id, &v))
        return false;
    *value = v != 0;
    return true;
}

bool oc_camera_control_set_bool(OCCamera *camera, uint32_t id, bool value)
{
    int32_t v = value ? 1 : 0;
    return control_request(camera, VIDIOC_S_EXT_CTRLS, id, &v);
}

bool oc_camera_control_get_bool(OCCamera *camera, uint32_t id)
{
    return oc_camera_control_get_int32(camera, id) != 0;
}

pid_t oc_camera_control_set_int32_bg(OCCamera *camera, uint32_t id, int32_t value)
{
    return set_in_background(camera, id, value);
}

pid_t oc_camera_control_set_bool_bg(OCCamera *camera, uint32_t id, bool value)
{
    return set_in_background(camera, id, value ? 1 : 0);
}

// Takes the first slot that is free or whose task has ended, reaping that task on the way. If the
// third of eight tasks has ended, its slot gets the new pid and its exit status is dropped.
void oc_camera_add_bg_task(OCCamera *camera, pid_t pid)
{
    for (;;) {
        for (pid_t &slot : camera->child_bg_pids) {
            if (slot == 0) {
                slot = pid;
                return;
            }
            int status = 0;
            if (reap_if_ended(slot, &status)) {
                slot = pid;
                return;
            }
        }
        // All eight run: block until one of them ends, then search again.
        wait_for_any_slot(camera);
    }
}

// Blocks until all tracked children are gone and leaves all slots free. The tasks run in parallel,
// so waiting in slot order costs about as long as the slowest one.
void oc_camera_wait_bg_tasks(OCCamera *camera)
{
    for (pid_t &slot : camera->child_bg_pids) {
        if (slot == 0)
            continue;
        // Only an interrupting signal repeats the wait. ECHILD ends it too, since a child
        // collected elsewhere needs no more waiting.
        while (waitpid(slot, nullptr, 0) == -1 && errno == EINTR) {
        }
        slot = 0;
    }
}

// Never blocks. An id of 0, which a background write returns when no child started, counts as
// complete.
bool oc_camera_check_task_complete(OCCamera *camera, pid_t pid)
{
    if (pid == 0)
        return true;
    // Only ids in our slots are waited for. Any other id was reaped already (by the slot
    // search of a later write, or by an earlier check), so that task has finished; the id may
    // even name another child of the process by now, which is not ours to reap.
    if (!in_slot(camera, pid))
        return true;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0)
        return false;
    // The child can't be waited for again, so its id must leave the slots before the kernel gives
    // it to another process. Clearing doesn't touch errno, which is read next.
    clear_slot(camera, pid);
    // Reaped by someone else (a later write looking for a free slot, a child watch): finished.
    if (r == -1)
        return errno == ECHILD;
    return WIFEXITED(status);
}

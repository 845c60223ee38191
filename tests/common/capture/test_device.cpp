#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_output.h"
#include "device.h"
#include "emulated.h"
#include "glib_log.h"

namespace {

using DevicePtr = std::unique_ptr<OCDevice, decltype(&oc_device_close)>;

DevicePtr find(const char *driver)
{
    return {oc_device_find(driver), &oc_device_close};
}

std::string path_of(const OCDevice *device, const char *entity_name)
{
    const media_v2_entity *entity = oc_device_find_entity(device, entity_name);
    if (entity == nullptr)
        return "no entity";
    const media_v2_interface *intf = oc_device_find_entity_interface(device, entity->id);
    if (intf == nullptr)
        return "no interface";
    char path[256];
    if (!oc_find_device_path(intf->devnode, path, sizeof path))
        return "no path";
    return path;
}

TEST(Device, DriverNamesMatchByPrefix)
{
    REQUIRE_EMULATOR();
    ScopedEnv media("QUIREL_EMU_MEDIA", "csi,uvc");
    struct Case {
        const char *name;
        const char *driver; // nullptr: no device
    };
    const Case cases[] = {{"emu-csi", "emu-csi"},
                          {"emu-c", "emu-csi"},
                          {"emu-uvc", "emu-uvc"},
                          {"emu-csi2", nullptr},
                          {"emu-csi-and-more", nullptr},
                          {"csi", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevicePtr device = find(c.name);
        if (c.driver == nullptr) {
            EXPECT_EQ(device, nullptr);
        } else {
            ASSERT_NE(device, nullptr);
            EXPECT_STREQ(oc_device_get_info(device.get())->driver, c.driver);
        }
    }
}

TEST(Device, ListRunsInReverseDirectoryOrderAndSkipsEmptyDevicesSilently)
{
    REQUIRE_EMULATOR();
    ScopedEnv media("QUIREL_EMU_MEDIA", "csi,empty,uvc");
    CaptureOutput err(2);
    OCDeviceList *list = oc_device_list_new();
    std::vector<std::string> drivers;
    for (OCDeviceList *node = list; node != nullptr; node = oc_device_list_next(node))
        drivers.push_back(oc_device_get_info(oc_device_list_get(node))->driver);
    EXPECT_EQ(drivers, (std::vector<std::string>{"emu-uvc", "emu-csi"}));

    // Taking out the first node moves its successor into it: the caller's pointer stays valid.
    OCDeviceList *head = list;
    OCDevice *first = oc_device_list_find_remove(&list, "emu-uvc");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list, head);
    EXPECT_STREQ(oc_device_get_info(oc_device_list_get(list))->driver, "emu-csi");
    oc_device_close(first);

    OCDevice *last = oc_device_list_find_remove(&list, "emu-csi");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(oc_device_list_find_remove(&list, "emu"), nullptr);
    oc_device_close(last);
    oc_device_list_free(list);
    EXPECT_EQ(err.text(), "");
}

TEST(Device, SnapshotAnswersLookups)
{
    REQUIRE_EMULATOR();
    DevicePtr device = find("emu-csi");
    ASSERT_NE(device, nullptr);
    const OCDevice *d = device.get();
    ASSERT_EQ(oc_device_get_num_entities(d), 3u);
    EXPECT_EQ(oc_device_get_num_interfaces(d), 3u);
    EXPECT_EQ(oc_device_get_num_pads(d), 3u);
    EXPECT_EQ(oc_device_get_num_links(d), 5u);

    const media_v2_entity *video = oc_device_find_entity_type(d, MEDIA_ENT_F_IO_V4L);
    ASSERT_NE(video, nullptr);
    EXPECT_STREQ(video->name, "emu-csi");
    EXPECT_EQ(oc_device_get_entity(d, video->id), video);
    const media_v2_entity *rear = oc_device_find_entity(d, "emu-rear");
    ASSERT_NE(rear, nullptr);
    EXPECT_EQ(oc_device_find_entity(d, "emu-rear 3-004c-x"), nullptr);

    const media_v2_pad *rear_pad = oc_device_get_pad_from_entity(d, rear->id);
    const media_v2_pad *video_pad = oc_device_get_pad_from_entity(d, video->id);
    ASSERT_NE(rear_pad, nullptr);
    ASSERT_NE(video_pad, nullptr);
    EXPECT_EQ(oc_device_get_pad(d, rear_pad->id), rear_pad);
    const media_v2_link *link = oc_device_find_link_between(d, rear_pad->id, video_pad->id);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(oc_device_find_link_from(d, rear_pad->id), link);
    EXPECT_EQ(oc_device_find_entity_link(d, rear->id), link);
    // The capture entity's pad is a sink: its link is found from that side.
    EXPECT_EQ(oc_device_find_entity_link(d, video->id), oc_device_find_link_to(d, video_pad->id));
    EXPECT_EQ(oc_device_get_link(d, link->id), link);
    EXPECT_EQ(oc_device_get_link(d, 9999), nullptr);

    EXPECT_EQ(path_of(d, "emu-csi"), "/dev/video0");
    EXPECT_EQ(path_of(d, "emu-rear"), "/dev/v4l-subdev0");
    EXPECT_EQ(path_of(d, "emu-front"), "/dev/v4l-subdev1");
}

TEST(Device, DevicePathNeedsADevnameLine)
{
    REQUIRE_EMULATOR();
    DevicePtr device = find("emu-csi");
    ASSERT_NE(device, nullptr);
    ScopedEnv no_devname("QUIREL_EMU_NO_DEVNAME", "video0");
    EXPECT_EQ(path_of(device.get(), "emu-csi"), "no path");
    EXPECT_EQ(path_of(device.get(), "emu-rear"), "/dev/v4l-subdev0");

    // A node without any uevent file, and a buffer too small for the whole path.
    media_v2_intf_devnode unknown{81, 200};
    char path[8];
    EXPECT_FALSE(oc_find_device_path(unknown, path, sizeof path));
    media_v2_intf_devnode rear{81, 1};
    ASSERT_TRUE(oc_find_device_path(rear, path, sizeof path));
    EXPECT_STREQ(path, "/dev/v4");
    EXPECT_FALSE(oc_find_device_path(rear, path, 0));
}

TEST(Device, LinksSwitchBetweenSensors)
{
    REQUIRE_EMULATOR();
    DevicePtr device = find("emu-csi");
    ASSERT_NE(device, nullptr);
    OCDevice *d = device.get();
    const uint32_t video_pad =
        oc_device_get_pad_from_entity(d, oc_device_find_entity(d, "emu-csi")->id)->id;
    const uint32_t rear_pad =
        oc_device_get_pad_from_entity(d, oc_device_find_entity(d, "emu-rear")->id)->id;
    const uint32_t front_pad =
        oc_device_get_pad_from_entity(d, oc_device_find_entity(d, "emu-front")->id)->id;

    RequestLog log;
    {
        // The capture interface takes one sensor at a time.
        CaptureOutput err(2);
        EXPECT_FALSE(oc_device_setup_link(d, front_pad, video_pad, true));
        EXPECT_EQ(err.text(), "OCDevice: MEDIA_IOC_SETUP_LINK error 16, Device or resource busy\n");
    }
    EXPECT_TRUE(oc_device_setup_link(d, rear_pad, video_pad, false));
    EXPECT_TRUE(oc_device_setup_link(d, front_pad, video_pad, true));

    // The snapshot is not refreshed; a new one shows the switch.
    EXPECT_EQ(oc_device_find_link_between(d, rear_pad, video_pad)->flags & MEDIA_LNK_FL_ENABLED, 1u);
    {
        DevicePtr fresh = find("emu-csi");
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(oc_device_find_link_between(fresh.get(), rear_pad, video_pad)->flags, 0u);
        EXPECT_EQ(oc_device_find_link_between(fresh.get(), front_pad, video_pad)->flags,
                  uint32_t{MEDIA_LNK_FL_ENABLED});
    }
    EXPECT_TRUE(oc_device_setup_link(d, front_pad, video_pad, false));
    EXPECT_TRUE(oc_device_setup_link(d, rear_pad, video_pad, true));
    EXPECT_EQ(log.text(), "media0 SETUP_LINK 3:0 -> 1:0 0\n"
                          "media0 SETUP_LINK 5:0 -> 1:0 1\n"
                          "media0 SETUP_LINK 5:0 -> 1:0 0\n"
                          "media0 SETUP_LINK 3:0 -> 1:0 1\n");

    GlibLog glib;
    EXPECT_FALSE(oc_device_setup_link(d, 9999, video_pad, true));
    EXPECT_FALSE(oc_device_setup_link(d, rear_pad, 9999, true));
    EXPECT_EQ(glib.text(), "oc_device_setup_link: assertion 'source_pad' failed\n"
                           "oc_device_setup_link: assertion 'sink_pad' failed\n");
}

TEST(Device, RequestsAreRetriedWhenInterrupted)
{
    REQUIRE_EMULATOR();
    ScopedEnv eintr("QUIREL_EMU_EINTR", "1");
    CaptureOutput err(2);
    DevicePtr device = find("emu-csi");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(oc_device_get_num_entities(device.get()), 3u);
    EXPECT_STREQ(oc_device_get_info(device.get())->model, "Emulated Camera Interface");
    EXPECT_EQ(err.text(), "");
}

TEST(Device, OpenFailuresAreReported)
{
    REQUIRE_EMULATOR();
    CaptureOutput err(2);
    EXPECT_EQ(oc_device_open("/nonexistent/media9"), nullptr);
    EXPECT_EQ(err.text(), "OCDevice: open error 2, No such file or directory\n");
}

} // namespace

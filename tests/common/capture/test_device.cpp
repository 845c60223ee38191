/*
 * Checks the media device API against an emulated device set that is chosen and steered through
 * QUIREL_EMU_ environment variables. Most tests open a device by driver name with find() and
 * compare it with the graph described by emulated_graph(). An opened device is a snapshot:
 * entities, pads, links and interfaces are looked up in it, while link changes go out as requests
 * and show up only in a device opened later. The captures and logs must exist before the calls
 * they watch, and the test that switches links puts them back at its end.
 */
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

// Ties the device to its close function. When nothing matches, the pointer is empty and the
// deleter is not run, so callers can compare the result with nullptr.
DevicePtr find(const char *driver)
{
    return {oc_device_find(driver), &oc_device_close};
}

// Goes from name to entity, from the entity's id to its interface, and from the interface's device
// number to a path. Each step that fails gives its own text, so a failed comparison shows where
// the chain broke.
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
    // The return value is a std::string built from the local buffer, so the text outlives it.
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
    // The asked name may be shorter than the driver's, not longer: "emu-c" finds "emu-csi", but
    // "emu-csi2" finds nothing. Nor does "csi", which matches only at the end of a driver name.
    const Case cases[] = {{"emu-csi", "emu-csi"},        {"emu-c", "emu-csi"},
                          {"emu-uvc", "emu-uvc"},        {"emu-csi2", nullptr},
                          {"emu-csi-and-more", nullptr}, {"csi", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevicePtr device = find(c.name);
        if (c.driver == nullptr) {
            EXPECT_EQ(device, nullptr);
        } else {
            // Must stop the test on failure, since the next line reads through the pointer.
            ASSERT_NE(device, nullptr);
            EXPECT_STREQ(oc_device_get_info(device.get())->driver, c.driver);
        }
    }
}

TEST(Device, ListRunsInReverseDirectoryOrderAndSkipsEmptyDevicesSilently)
{
    REQUIRE_EMULATOR();
    ScopedEnv media("QUIREL_EMU_MEDIA", "csi,empty,uvc");
    // Starts before the list is built, so that a message about the empty device would be caught
    // and fail the last check.
    CaptureOutput err(2);
    OCDeviceList *list = oc_device_list_new();
    std::vector<std::string> drivers;
    for (OCDeviceList *node = list; node != nullptr; node = oc_device_list_next(node))
        drivers.push_back(oc_device_get_info(oc_device_list_get(node))->driver);
    EXPECT_EQ(drivers, (std::vector<std::string>{"emu-uvc", "emu-csi"}));

    // Taking out the first node moves its successor into it: the caller's pointer stays valid.
    OCDeviceList *head = list;
    // Removal passes the device to the caller, which then has to close it itself.
    OCDevice *first = oc_device_list_find_remove(&list, "emu-uvc");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list, head);
    EXPECT_STREQ(oc_device_get_info(oc_device_list_get(list))->driver, "emu-csi");
    oc_device_close(first);

    // Taking out the only node left sets the caller's pointer to null. A further search on that
    // empty list gives null, even though "emu" is a prefix of both drivers.
    OCDevice *last = oc_device_list_find_remove(&list, "emu-csi");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(oc_device_list_find_remove(&list, "emu"), nullptr);
    oc_device_close(last);
    oc_device_list_free(list);
    EXPECT_EQ(err.text(), "");
}

// Many results are compared by address, not by content: different lookups for one object must lead
// to the same element of the snapshot, not to copies.
TEST(Device, SnapshotAnswersLookups)
{
    REQUIRE_EMULATOR();
    const EmulatedGraph &g = emulated_graph();
    DevicePtr device = find(g.driver);
    ASSERT_NE(device, nullptr);
    const OCDevice *d = device.get();
    ASSERT_EQ(oc_device_get_num_entities(d), g.entities);
    EXPECT_EQ(oc_device_get_num_interfaces(d), g.interfaces);
    EXPECT_EQ(oc_device_get_num_pads(d), g.pads);
    EXPECT_EQ(oc_device_get_num_links(d), g.links);

    const media_v2_entity *video = oc_device_find_entity_type(d, MEDIA_ENT_F_IO_V4L);
    ASSERT_NE(video, nullptr);
    EXPECT_STREQ(video->name, g.capture);
    EXPECT_EQ(oc_device_get_entity(d, video->id), video);
    const media_v2_entity *rear = oc_device_find_entity(d, g.rear);
    ASSERT_NE(rear, nullptr);
    // A name that merely begins with the entity's name must not find it.
    EXPECT_EQ(oc_device_find_entity(d, (std::string(rear->name) + "-x").c_str()), nullptr);

    const media_v2_entity *sink = oc_device_find_entity(d, g.sensor_sink);
    ASSERT_NE(sink, nullptr);
    const media_v2_pad *rear_pad = oc_device_get_pad_from_entity(d, rear->id);
    const media_v2_pad *sink_pad = oc_device_get_pad_from_entity(d, sink->id);
    const media_v2_pad *video_pad = oc_device_get_pad_from_entity(d, video->id);
    ASSERT_NE(rear_pad, nullptr);
    ASSERT_NE(sink_pad, nullptr);
    ASSERT_NE(video_pad, nullptr);
    EXPECT_EQ(oc_device_get_pad(d, rear_pad->id), rear_pad);
    // The order of the arguments is source pad, then sink pad. The next two lookups reach the same
    // link from the source pad alone and from the entity alone.
    const media_v2_link *link = oc_device_find_link_between(d, rear_pad->id, sink_pad->id);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(oc_device_find_link_from(d, rear_pad->id), link);
    EXPECT_EQ(oc_device_find_entity_link(d, rear->id), link);
    // The capture entity's pad is a sink: its link is found from that side.
    EXPECT_EQ(oc_device_find_entity_link(d, video->id), oc_device_find_link_to(d, video_pad->id));
    EXPECT_EQ(oc_device_get_link(d, link->id), link);
    // An id that the graph does not contain gives null.
    EXPECT_EQ(oc_device_get_link(d, 9999), nullptr);

    EXPECT_EQ(path_of(d, g.capture), "/dev/video0");
    EXPECT_EQ(path_of(d, g.rear), "/dev/v4l-subdev0");
    EXPECT_EQ(path_of(d, g.front), "/dev/v4l-subdev1");
}

TEST(Device, DevicePathNeedsADevnameLineAndRoom)
{
    REQUIRE_EMULATOR();
    const EmulatedGraph &g = emulated_graph();
    DevicePtr device = find(g.driver);
    ASSERT_NE(device, nullptr);
    // Set after the device was opened and still effective, because the path is worked out at each
    // call and not kept in the snapshot. Only video0 loses its name, so the rear sensor's path is
    // still found.
    ScopedEnv no_devname("QUIREL_EMU_NO_DEVNAME", "video0");
    EXPECT_EQ(path_of(device.get(), g.capture), "no path");
    EXPECT_EQ(path_of(device.get(), g.rear), "/dev/v4l-subdev0");

    // A node without any uevent file.
    char path[32];
    // The buffer has ample room here, so the failure can come only from the node.
    EXPECT_FALSE(oc_find_device_path({81, 200}, path, sizeof path));
    // A buffer too small for the whole path: a cut path would name another node, or none.
    const media_v2_intf_devnode rear{81, 1};
    // "/dev/v4l-subdev0" has 16 characters and needs a 17th byte for the terminator, so a length
    // of 16 fails and 17 succeeds.
    struct Case {
        int32_t length;
        bool found;
    };
    for (const Case c : {Case{0, false}, Case{8, false}, Case{16, false}, Case{17, true}}) {
        SCOPED_TRACE(c.length);
        // The buffer is larger than any length passed, so it is the stated length that decides.
        // The filling of 'x' would show up in the comparison if the terminator were not written.
        std::string buffer(32, 'x');
        EXPECT_EQ(oc_find_device_path(rear, buffer.data(), c.length), c.found);
        if (c.found) {
            EXPECT_STREQ(buffer.c_str(), "/dev/v4l-subdev0");
        }
    }
}

TEST(Device, LinksSwitchBetweenSensors)
{
    REQUIRE_EMULATOR();
    const EmulatedGraph &g = emulated_graph();
    DevicePtr device = find(g.driver);
    ASSERT_NE(device, nullptr);
    OCDevice *d = device.get();
    // Both helpers read through the lookup results directly, so they may be given only names that
    // the graph contains.
    const auto entity = [&](const char *name) { return oc_device_find_entity(d, name)->id; };
    const auto pad = [&](const char *name) {
        return oc_device_get_pad_from_entity(d, entity(name))->id;
    };
    const uint32_t sink_pad = pad(g.sensor_sink), rear_pad = pad(g.rear), front_pad = pad(g.front);

    RequestLog log;
    {
        // The sensors share one input: a second one cannot be enabled beside the first.
        CaptureOutput err(2);
        // The rear sensor's link is enabled at this point, so the rear one has to be switched off
        // before the front one can be switched on.
        EXPECT_FALSE(oc_device_setup_link(d, front_pad, sink_pad, true));
        EXPECT_EQ(err.text(), "OCDevice: MEDIA_IOC_SETUP_LINK error 16, Device or resource busy\n");
    }
    EXPECT_TRUE(oc_device_setup_link(d, rear_pad, sink_pad, false));
    EXPECT_TRUE(oc_device_setup_link(d, front_pad, sink_pad, true));

    // The snapshot is not refreshed; a new one shows the switch.
    EXPECT_EQ(oc_device_find_link_between(d, rear_pad, sink_pad)->flags & MEDIA_LNK_FL_ENABLED, 1u);
    {
        DevicePtr fresh = find(g.driver);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(oc_device_find_link_between(fresh.get(), rear_pad, sink_pad)->flags, 0u);
        EXPECT_EQ(oc_device_find_link_between(fresh.get(), front_pad, sink_pad)->flags,
                  uint32_t{MEDIA_LNK_FL_ENABLED});
    }
    // Restores the starting state, again switching off before switching on. The link state lives
    // outside the snapshot, as the fresh device above shows.
    EXPECT_TRUE(oc_device_setup_link(d, front_pad, sink_pad, false));
    EXPECT_TRUE(oc_device_setup_link(d, rear_pad, sink_pad, true));
    const std::string rear = std::to_string(entity(g.rear)) + ":0 -> ";
    const std::string front = std::to_string(entity(g.front)) + ":0 -> ";
    const std::string to = std::to_string(entity(g.sensor_sink)) + ":0 ";
    // Each line gives the source entity and pad index, the sink entity and pad index, and the
    // flags. There are four lines for five requests: the refused one leaves no trace in the log.
    EXPECT_EQ(log.text(), "media0 SETUP_LINK " + rear + to + "0\n" + "media0 SETUP_LINK " + front +
                              to + "1\n" + "media0 SETUP_LINK " + front + to + "0\n" +
                              "media0 SETUP_LINK " + rear + to + "1\n");

    GlibLog glib;
    // Pads missing from the snapshot fail an argument check, which names the pad that was not
    // found.
    EXPECT_FALSE(oc_device_setup_link(d, 9999, sink_pad, true));
    EXPECT_FALSE(oc_device_setup_link(d, rear_pad, 9999, true));
    EXPECT_EQ(glib.text(), "oc_device_setup_link: assertion 'source_pad' failed\n"
                           "oc_device_setup_link: assertion 'sink_pad' failed\n");
}

// The camera program links a sensor straight to the capture node; behind a bridge there is no
// such wire, and the bridge's own link to the capture node cannot be switched off.
TEST(Device, BridgedSensorsHaveNoLinkToTheCaptureNode)
{
    REQUIRE_EMULATOR();
    const EmulatedGraph &g = emulated_graph();
    if (!g.bridged)
        GTEST_SKIP() << "the default graph links sensors to the capture node";
    DevicePtr device = find(g.driver);
    ASSERT_NE(device, nullptr);
    OCDevice *d = device.get();
    // Picks a pad by its index within the entity, which matters for the bridge, whose link to the
    // capture node starts at pad 2. Gives 0 when there is no such pad.
    const auto pad = [&](const char *name, uint32_t index) {
        const uint32_t id = oc_device_find_entity(d, name)->id;
        const media_v2_pad *pads = oc_device_get_pads(d);
        for (size_t i = 0; i < oc_device_get_num_pads(d); ++i) {
            if (pads[i].entity_id == id && pads[i].index == index)
                return pads[i].id;
        }
        return 0u;
    };
    CaptureOutput err(2);
    // Switching off fails just like switching on: the error is about the missing link, not about
    // the state asked for.
    EXPECT_FALSE(oc_device_setup_link(d, pad(g.rear, 0), pad(g.capture, 0), false));
    EXPECT_FALSE(oc_device_setup_link(d, pad(g.rear, 0), pad(g.capture, 0), true));
    EXPECT_EQ(err.text(), "OCDevice: MEDIA_IOC_SETUP_LINK error 22, Invalid argument\n"
                          "OCDevice: MEDIA_IOC_SETUP_LINK error 22, Invalid argument\n");
    const media_v2_link *bridge_link =
        oc_device_find_link_between(d, pad(g.sensor_sink, 2), pad(g.capture, 0));
    ASSERT_NE(bridge_link, nullptr);
    // Compares the whole flag word, so the link must be enabled and immutable and carry no other
    // flag.
    EXPECT_EQ(bridge_link->flags, uint32_t{MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE});
}

TEST(Device, RequestsAreRetriedWhenInterrupted)
{
    REQUIRE_EMULATOR();
    // Set before the device is opened, so that the requests that fill the snapshot meet the
    // interruption. Full counts and an empty error output show that the retries lose nothing and
    // stay silent.
    ScopedEnv eintr("QUIREL_EMU_EINTR", "1");
    CaptureOutput err(2);
    DevicePtr device = find(emulated_graph().driver);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(oc_device_get_num_entities(device.get()), emulated_graph().entities);
    EXPECT_STREQ(oc_device_get_info(device.get())->model, emulated_graph().model);
    EXPECT_EQ(err.text(), "");
}

TEST(Device, OpenFailuresAreReported)
{
    REQUIRE_EMULATOR();
    CaptureOutput err(2);
    // This call takes a path, unlike find(), which takes a driver name. The message carries both
    // the error number and its text.
    EXPECT_EQ(oc_device_open("/nonexistent/media9"), nullptr);
    EXPECT_EQ(err.text(), "OCDevice: open error 2, No such file or directory\n");
}

} // namespace

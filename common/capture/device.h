// Media-controller devices: one snapshot of each device's graph, lookups over it, link
// switching and /dev path resolution. Thread-bound per device.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/media.h>

struct OCDevice;
struct OCDeviceList;

OCDevice *oc_device_open(const char *path);
OCDevice *oc_device_new(int32_t fd);
void oc_device_close(OCDevice *device);

// The first media device whose driver name starts with `driver_name`; the others are closed.
OCDevice *oc_device_find(const char *driver_name);

// Every media device in /dev, in reverse directory order.
OCDeviceList *oc_device_list_new();
void oc_device_list_free(OCDeviceList *list);
OCDevice *oc_device_list_get(OCDeviceList *list);
OCDeviceList *oc_device_list_next(OCDeviceList *list);
OCDevice *oc_device_list_find_remove(OCDeviceList **list, const char *driver_name);
OCDevice *oc_device_list_remove(OCDeviceList **node);

const struct media_device_info *oc_device_get_info(const OCDevice *device);

// Lookups return a pointer into the device's snapshot, or nullptr.
const struct media_v2_entity *oc_device_find_entity(const OCDevice *device, const char *name);
const struct media_v2_entity *oc_device_find_entity_type(const OCDevice *device, uint32_t function);
const struct media_v2_entity *oc_device_get_entity(const OCDevice *device, uint32_t id);
const struct media_v2_entity *oc_device_get_entities(const OCDevice *device);
size_t oc_device_get_num_entities(const OCDevice *device);

const struct media_v2_interface *oc_device_get_interface(const OCDevice *device, uint32_t id);
const struct media_v2_interface *oc_device_find_entity_interface(const OCDevice *device,
                                                                 uint32_t entity_id);
const struct media_v2_interface *oc_device_get_interfaces(const OCDevice *device);
size_t oc_device_get_num_interfaces(const OCDevice *device);

const struct media_v2_pad *oc_device_get_pad(const OCDevice *device, uint32_t id);
const struct media_v2_pad *oc_device_get_pad_from_entity(const OCDevice *device,
                                                         uint32_t entity_id);
const struct media_v2_pad *oc_device_get_pads(const OCDevice *device);
size_t oc_device_get_num_pads(const OCDevice *device);

const struct media_v2_link *oc_device_get_link(const OCDevice *device, uint32_t id);
const struct media_v2_link *oc_device_find_link_from(const OCDevice *device, uint32_t source_id);
const struct media_v2_link *oc_device_find_link_to(const OCDevice *device, uint32_t sink_id);
const struct media_v2_link *oc_device_find_link_between(const OCDevice *device, uint32_t source_id,
                                                        uint32_t sink_id);
const struct media_v2_link *oc_device_find_entity_link(const OCDevice *device, uint32_t entity_id);
const struct media_v2_link *oc_device_get_links(const OCDevice *device);
size_t oc_device_get_num_links(const OCDevice *device);

bool oc_device_setup_link(OCDevice *device, uint32_t source_pad_id, uint32_t sink_pad_id,
                          bool enabled);

// Writes the /dev path of `devnode` (from its sysfs uevent) into `path`; false when there is
// none, or when it does not fit in `length` bytes with its terminating NUL.
bool oc_find_device_path(struct media_v2_intf_devnode devnode, char *path, int32_t length);

// media-lister: prints the whole media-controller graph of every media device.
#include "device.h"
#include "support/trace.h"

// Walks the list of media devices and prints each one's identity, followed by its entities,
// interfaces, pads and links as flat tables. The tables refer to each other by id, so the graph
// can be followed from the output alone.
int main()
{
    OCDeviceList *list = oc_device_list_new();
    for (OCDeviceList *node = list; node != nullptr; node = oc_device_list_next(node)) {
        const OCDevice *device = oc_device_list_get(node);
        const media_device_info *info = oc_device_get_info(device);
        trace_out("%s (%s) %s\n", info->model, info->driver, info->serial);
        trace_out("  Bus Info: %s\n", info->bus_info);
        trace_out("  Media Version: %d\n", info->media_version);
        trace_out("  HW Revision: %d\n", info->hw_revision);
        trace_out("  Driver Version: %d\n", info->driver_version);

        const media_v2_entity *entities = oc_device_get_entities(device);
        trace_out("  Entities (%ld):\n", oc_device_get_num_entities(device));
        for (size_t i = 0; i < oc_device_get_num_entities(device); ++i)
            trace_out("    %d %s (%d)\n", entities[i].id, entities[i].name, entities[i].function);

        const media_v2_interface *interfaces = oc_device_get_interfaces(device);
        trace_out("  Interfaces (%ld):\n", oc_device_get_num_interfaces(device));
        for (size_t i = 0; i < oc_device_get_num_interfaces(device); ++i) {
            const media_v2_interface &intf = interfaces[i];
            // The last two numbers are the major and minor of the interface's device node, which
            // identify its entry under /dev.
            trace_out("    %d (%d - %d) devnode %d:%d\n", intf.id, intf.intf_type, intf.flags,
                      intf.devnode.major, intf.devnode.minor);
        }

        const media_v2_pad *pads = oc_device_get_pads(device);
        trace_out("  Pads (%ld):\n", oc_device_get_num_pads(device));
        // The number printed after `device:` is the id of the entity that owns the pad, as listed
        // under Entities.
        for (size_t i = 0; i < oc_device_get_num_pads(device); ++i)
            trace_out("    %d for device:%d (%d)\n", pads[i].id, pads[i].entity_id, pads[i].flags);

        const media_v2_link *links = oc_device_get_links(device);
        trace_out("  Links (%ld):\n", oc_device_get_num_links(device));
        // A data link joins two pads, while an interface link joins an interface to an entity, so
        // these ids may belong to any of the three tables above.
        for (size_t i = 0; i < oc_device_get_num_links(device); ++i) {
            trace_out("    %d from:%d to:%d (%d)\n", links[i].id, links[i].source_id,
                      links[i].sink_id, links[i].flags);
        }
    }
    // The loop advanced its own `node`, so `list` is still the head and the whole list is freed.
    oc_device_list_free(list);
    return 0;
}

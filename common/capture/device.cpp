/*
 * Copies a media controller's graph (entities, interfaces, pads and links) into memory once, when
 * the device is opened, and answers lookups from that copy by linear search. The parts refer to
 * one another by id, so getting from an entity to its links or its device node takes several
 * lookups. Device lists own the devices in them until one is removed and handed to the caller.
 * Returned pointers lead into the copy and end with oc_device_close. Enabling or disabling a link
 * goes to the kernel and leaves the copy as it was.
 */
#include "device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "glib_checks.h"
#include "support/trace.h"
#include "xioctl.h"

struct OCDevice {
    // Owned: the destructor closes it, also when oc_device_new gives up halfway.
    int32_t fd = -1;
    media_device_info info{};
    // Kept as vectors so the snapshot is freed with the device; sizes are the kernel's counts.
    std::vector<media_v2_entity> entities;
    std::vector<media_v2_interface> interfaces;
    std::vector<media_v2_pad> pads;
    std::vector<media_v2_link> links;

    ~OCDevice()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A node owns its device: oc_device_list_free closes both, while oc_device_list_remove frees the
// node and passes the device on.
struct OCDeviceList {
    OCDevice *device;
    OCDeviceList *next;
};

namespace {

void error_line(const char *what)
{
    // Saved first, because the calls that follow may change errno.
    const int err = errno;
    trace_err("OCDevice: %s error %d, %s\n", what, err, strerror(err));
}

// The kernel interface holds user pointers as 64-bit integers on all platforms; going through
// uintptr_t widens a 32-bit address without sign extension. The vector must not be resized while
// the kernel may use the address.
template <typename T> uint64_t as_ptr(std::vector<T> &v)
{
    return reinterpret_cast<uintptr_t>(v.data());
}

struct FileCloser {
    // unique_ptr skips the deleter for a null pointer, so fclose never gets one.
    void operator()(FILE *f) const noexcept { fclose(f); }
};

// A prefix test, not equality: "media" matches "media0", and an empty prefix matches everything.
bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

OCDevice *oc_device_open(const char *path)
{
    const int fd = open(path, O_RDWR);
    if (fd == -1) {
        error_line("open");
        return nullptr;
    }
    return oc_device_new(fd);
}

// Takes ownership of fd from the first lines on: if a step fails, the descriptor is closed and
// null comes back, so the caller must not close it again.
OCDevice *oc_device_new(int32_t fd)
{
    auto device = std::make_unique<OCDevice>();
    device->fd = fd;

    // With all array pointers zero, the first call reports just the counts. A node that doesn't
    // answer or has no entities is turned down without a log line.
    media_v2_topology topology{};
    if (xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &topology) == -1 || topology.num_entities == 0)
        return nullptr;

    device->entities.resize(topology.num_entities);
    device->interfaces.resize(topology.num_interfaces);
    device->pads.resize(topology.num_pads);
    device->links.resize(topology.num_links);
    topology.ptr_entities = as_ptr(device->entities);
    topology.ptr_interfaces = as_ptr(device->interfaces);
    topology.ptr_pads = as_ptr(device->pads);
    topology.ptr_links = as_ptr(device->links);

    // The second call fills the arrays sized above. It fails if the graph has outgrown them in
    // between, and the device is then given up.
    if (xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &topology) == -1) {
        error_line("MEDIA_IOC_G_TOPOLOGY");
        return nullptr;
    }
    if (xioctl(fd, MEDIA_IOC_DEVICE_INFO, &device->info) == -1) {
        error_line("MEDIA_IOC_DEVICE_INFO");
        return nullptr;
    }
    return device.release();
}

void oc_device_close(OCDevice *device)
{
    delete device;
}

// Opens all media devices, keeps the first whose driver name begins with driver_name and closes
// the others. The caller owns the result; null means no match.
OCDevice *oc_device_find(const char *driver_name)
{
    OCDeviceList *list = oc_device_list_new();
    OCDevice *found = oc_device_list_find_remove(&list, driver_name);
    oc_device_list_free(list);
    return found;
}

OCDeviceList *oc_device_list_new()
{
    OCDeviceList *list = nullptr;
    DIR *dir = opendir("/dev");
    if (dir == nullptr)
        return nullptr;
    while (const dirent *entry = readdir(dir)) {
        // Skips everything but media nodes, so unrelated devices in /dev are not opened.
        if (!starts_with(entry->d_name, "media"))
            continue;
        const std::string path = std::string("/dev/") + entry->d_name;
        OCDevice *device = oc_device_open(path.c_str());
        if (device == nullptr)
            continue;
        // Nodes are put in front, so the list reverses the directory order, which is itself
        // unsorted. Nothing may depend on the position of a device.
        list = new OCDeviceList{device, list};
    }
    closedir(dir);
    return list;
}

void oc_device_list_free(OCDeviceList *list)
{
    while (list != nullptr) {
        // Read before the node is deleted.
        OCDeviceList *next = list->next;
        oc_device_close(list->device);
        delete list;
        list = next;
    }
}

OCDevice *oc_device_list_get(OCDeviceList *list)
{
    return list->device;
}

OCDeviceList *oc_device_list_next(OCDeviceList *list)
{
    return list->next;
}

// Walks the links rather than the nodes, so node is the address of the head or of a predecessor's
// next, and the removal can rewrite that very pointer. The list may be null afterwards.
OCDevice *oc_device_list_find_remove(OCDeviceList **list, const char *driver_name)
{
    for (OCDeviceList **node = list; *node != nullptr; node = &(*node)->next) {
        if (starts_with((*node)->device->info.driver, driver_name))
            return oc_device_list_remove(node);
    }
    return nullptr;
}

// Pass the list's own link, not a copy of it: removing the last node writes null through it. With
// A, B, C, removing A moves B into A's node and frees B's old node, so pointers held to that one
// become invalid.
OCDevice *oc_device_list_remove(OCDeviceList **node)
{
    OCDeviceList *current = *node;
    OCDevice *device = current->device;
    // The node stays where the caller's pointer is: the successor moves into it.
    if (OCDeviceList *next = current->next) {
        *current = *next;
        delete next;
    } else {
        delete current;
        *node = nullptr;
    }
    return device;
}

const media_device_info *oc_device_get_info(const OCDevice *device)
{
    return &device->info;
}

namespace {

// Returns an address inside the vector, which stays valid because the vectors keep their size
// after construction. Null means no match.
template <typename T, typename Pred> const T *first(const std::vector<T> &items, Pred pred)
{
    for (const T &item : items) {
        if (pred(item))
            return &item;
    }
    return nullptr;
}

} // namespace

// Matches by prefix and takes the first hit in the kernel's order, so a short name may fit several
// entities.
const media_v2_entity *oc_device_find_entity(const OCDevice *device, const char *name)
{
    return first(device->entities,
                 [&](const media_v2_entity &e) { return starts_with(e.name, name); });
}

const media_v2_entity *oc_device_find_entity_type(const OCDevice *device, uint32_t function)
{
    return first(device->entities,
                 [&](const media_v2_entity &e) { return e.function == function; });
}

const media_v2_entity *oc_device_get_entity(const OCDevice *device, uint32_t id)
{
    return first(device->entities, [&](const media_v2_entity &e) { return e.id == id; });
}

// Points to an array of oc_device_get_num_entities elements; the interface, pad and link getters
// pair up with their counts in the same way.
const media_v2_entity *oc_device_get_entities(const OCDevice *device)
{
    return device->entities.data();
}

size_t oc_device_get_num_entities(const OCDevice *device)
{
    return device->entities.size();
}

const media_v2_interface *oc_device_get_interface(const OCDevice *device, uint32_t id)
{
    return first(device->interfaces, [&](const media_v2_interface &i) { return i.id == id; });
}

const media_v2_interface *oc_device_find_entity_interface(const OCDevice *device,
                                                          uint32_t entity_id)
{
    // Interface links point from the interface to the entity.
    const media_v2_link *link = oc_device_find_link_to(device, entity_id);
    // Data links end at pads, so a link whose sink is the entity's own id leads back to its
    // interface. An entity without a device node has none.
    if (link == nullptr)
        return nullptr;
    return oc_device_get_interface(device, link->source_id);
}

const media_v2_interface *oc_device_get_interfaces(const OCDevice *device)
{
    return device->interfaces.data();
}

size_t oc_device_get_num_interfaces(const OCDevice *device)
{
    return device->interfaces.size();
}

const media_v2_pad *oc_device_get_pad(const OCDevice *device, uint32_t id)
{
    return first(device->pads, [&](const media_v2_pad &p) { return p.id == id; });
}

// Gives the first pad listed for the entity, which on an entity with several pads need not be the
// one wanted.
const media_v2_pad *oc_device_get_pad_from_entity(const OCDevice *device, uint32_t entity_id)
{
    return first(device->pads, [&](const media_v2_pad &p) { return p.entity_id == entity_id; });
}

const media_v2_pad *oc_device_get_pads(const OCDevice *device)
{
    return device->pads.data();
}

size_t oc_device_get_num_pads(const OCDevice *device)
{
    return device->pads.size();
}

const media_v2_link *oc_device_get_link(const OCDevice *device, uint32_t id)
{
    return first(device->links, [&](const media_v2_link &l) { return l.id == id; });
}

const media_v2_link *oc_device_find_link_from(const OCDevice *device, uint32_t source_id)
{
    return first(device->links, [&](const media_v2_link &l) { return l.source_id == source_id; });
}

const media_v2_link *oc_device_find_link_to(const OCDevice *device, uint32_t sink_id)
{
    return first(device->links, [&](const media_v2_link &l) { return l.sink_id == sink_id; });
}

const media_v2_link *oc_device_find_link_between(const OCDevice *device, uint32_t source_id,
                                                 uint32_t sink_id)
{
    return first(device->links, [&](const media_v2_link &l) {
        return l.source_id == source_id && l.sink_id == sink_id;
    });
}

// Looks at the entity's first pad alone and prefers a link into it; a link out of it is the
// fallback, as for a sensor that only sends.
const media_v2_link *oc_device_find_entity_link(const OCDevice *device, uint32_t entity_id)
{
    const media_v2_pad *pad = oc_device_get_pad_from_entity(device, entity_id);
    // Callers never ask for an entity without pads; answer "no link" rather than crash.
    if (pad == nullptr)
        return nullptr;
    if (const media_v2_link *link = oc_device_find_link_to(device, pad->id))
        return link;
    return oc_device_find_link_from(device, pad->id);
}

const media_v2_link *oc_device_get_links(const OCDevice *device)
{
    return device->links.data();
}

size_t oc_device_get_num_links(const OCDevice *device)
{
    return device->links.size();
}

bool oc_device_setup_link(OCDevice *device, uint32_t source_pad_id, uint32_t sink_pad_id,
                          bool enabled)
{
    // Unknown ids stop here with a GLib warning and false, before the kernel is asked.
    const media_v2_pad *source_pad = oc_device_get_pad(device, source_pad_id);
    g_return_val_if_fail(source_pad, false);
    const media_v2_pad *sink_pad = oc_device_get_pad(device, sink_pad_id);
    g_return_val_if_fail(sink_pad, false);

    // Each pad by its own index: a bridge's source is not its first pad.
    media_link_desc link{};
    // The ioctl names a pad by entity id and index within that entity, so the graph-wide pad ids
    // are translated first.
    link.source.entity = source_pad->entity_id;
    link.source.index = static_cast<uint16_t>(source_pad->index);
    link.sink.entity = sink_pad->entity_id;
    link.sink.index = static_cast<uint16_t>(sink_pad->index);
    // Without the flag the link is switched off.
    link.flags = enabled ? MEDIA_LNK_FL_ENABLED : 0;
    if (xioctl(device->fd, MEDIA_IOC_SETUP_LINK, &link) == -1) {
        error_line("MEDIA_IOC_SETUP_LINK");
        return false;
    }
    return true;
}

// Turns a device number into its /dev path by reading sysfs: 81:0 leads to
// /sys/dev/char/81:0/uevent, whose line DEVNAME=video0 gives /dev/video0. False means no such
// file, no such line or too small a buffer.
bool oc_find_device_path(media_v2_intf_devnode devnode, char *path, int32_t length)
{
    if (path == nullptr || length <= 0)
        return false;
    // Large enough: two numbers of at most 11 characters with the fixed text and terminator need
    // 45 bytes.
    char uevent_path[64];
    snprintf(uevent_path, sizeof uevent_path, "/sys/dev/char/%d:%d/uevent", devnode.major,
             devnode.minor);
    std::unique_ptr<FILE, FileCloser> f(fopen(uevent_path, "r"));
    if (!f)
        return false;

    char line[512];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        if (!starts_with(line, "DEVNAME="))
            continue;
        // Without a newline strcspn stops at the terminator, and the write changes nothing.
        line[strcspn(line, "\n")] = '\0';
        // A cut path would name another node (or none): it does not count as found.
        const int n = snprintf(path, length, "/dev/%s", line + strlen("DEVNAME="));
        // snprintf returns the full length without the terminator. /dev/video0 has 11 characters,
        // so a length of 12 fits and 11 is refused.
        if (n < 0 || n >= length) {
            path[0] = '\0';
            return false;
        }
        return true;
    }
    return false;
}

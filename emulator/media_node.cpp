// The media device node: device information, the graph in its two request families (the
// topology and the older entity and link enumeration), and link switching.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "model.h"

namespace emu {

namespace {

// The caller's array must hold all items; nothing is written when it does not.
template <typename T> bool fits(uint64_t ptr, uint32_t room, const std::vector<T> &items)
{
    // A zero pointer asks only for the count, so `room` does not matter then. With a pointer, room
    // for 3 fails when there are 4 items.
    return ptr == 0 || room >= items.size();
}

// An empty vector succeeds with any pointer, because a copy of zero bytes is not attempted.
template <typename T> bool copy_out(uint64_t ptr, const std::vector<T> &items)
{
    return ptr == 0 || copy_to_user(reinterpret_cast<void *>(static_cast<uintptr_t>(ptr)),
                                    items.data(), items.size() * sizeof(T));
}

// Serves both steps of the usual exchange: with zero pointers it returns the four counts, and with
// arrays of that size it fills them. All four sizes are checked before the first copy, so one
// short array leaves the other three untouched.
int topology(MediaDev &m, media_v2_topology *t)
{
    // A failed request hands nothing back, not even the counts.
    if (!fits(t->ptr_entities, t->num_entities, m.entities) ||
        !fits(t->ptr_interfaces, t->num_interfaces, m.interfaces) ||
        !fits(t->ptr_pads, t->num_pads, m.pads) || !fits(t->ptr_links, t->num_links, m.links))
        return fail(ENOSPC);
    if (!copy_out(t->ptr_entities, m.entities) || !copy_out(t->ptr_interfaces, m.interfaces) ||
        !copy_out(t->ptr_pads, m.pads) || !copy_out(t->ptr_links, m.links))
        return fail(EFAULT);
    // setup_link raises this number after each accepted request on a link that is not immutable,
    // so a caller can compare two replies to learn whether the graph may have moved between them.
    t->topology_version = m.topology_version;
    t->num_entities = static_cast<uint32_t>(m.entities.size());
    t->num_interfaces = static_cast<uint32_t>(m.interfaces.size());
    t->num_pads = static_cast<uint32_t>(m.pads.size());
    t->num_links = static_cast<uint32_t>(m.links.size());
    t->reserved1 = t->reserved2 = t->reserved3 = t->reserved4 = 0;
    return 0;
}

// The type is a small number held in some of the flag bits, and a data link is its zero value. It
// therefore has to be masked and compared; testing for a set bit would never find one.
bool is_data_link(const media_v2_link &l)
{
    return (l.flags & MEDIA_LNK_FL_LINK_TYPE) == MEDIA_LNK_FL_DATA_LINK;
}

// The result points into m.entities and holds only until that vector changes.
const media_v2_entity *entity_by_id(const MediaDev &m, uint32_t id)
{
    for (const media_v2_entity &e : m.entities) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

// The legacy entity type: functions outside the old ranges are reported by node kind.
uint32_t legacy_type(const media_v2_entity &e, const Node *node)
{
    // This test comes before the node kind, so a sub-device whose function lies in the range keeps
    // its exact type; only one outside it becomes the unknown sub-device.
    if (e.function >= MEDIA_ENT_F_OLD_BASE && e.function <= MEDIA_ENT_F_TUNER)
        return e.function;
    if (node != nullptr && node->kind == Kind::subdev)
        return MEDIA_ENT_F_V4L2_SUBDEV_UNKNOWN;
    return e.function == MEDIA_ENT_F_IO_V4L ? e.function : MEDIA_ENT_T_DEVNODE_UNKNOWN;
}

int enum_entities(MediaDev &m, media_entity_desc *d)
{
    const bool next = d->id & MEDIA_ENT_ID_FLAG_NEXT;
    const uint32_t id = d->id & ~MEDIA_ENT_ID_FLAG_NEXT;
    const media_v2_entity *found = nullptr;
    for (const media_v2_entity &e : m.entities) {
        // With the NEXT flag this picks the smallest id above the given one, so the vector need
        // not be sorted: for ids 1, 5, 3 and a request of NEXT with 1, it takes 5 first and then
        // replaces it by 3. Feeding each returned id back walks all entities until EINVAL ends the
        // walk.
        if (next ? (e.id > id && (found == nullptr || e.id < found->id)) : e.id == id)
            found = &e;
    }
    if (found == nullptr)
        return fail(EINVAL);
    Node *node = node_of_entity(m, found->id);
    *d = {};
    // The clear above must follow the reading of the request id. It also zeroes the two counters
    // the loops below only add to, and the device number, which stays 0:0 for an entity without a
    // node.
    d->id = found->id;
    snprintf(d->name, sizeof d->name, "%.*s", int(sizeof d->name - 1), found->name);
    d->type = legacy_type(*found, node);
    for (const media_v2_pad &p : m.pads)
        d->pads += p.entity_id == found->id;
    // Only data links that leave the entity count, the same set enum_links returns, so a caller
    // can size its two arrays by `pads` and `links`.
    for (const media_v2_link &l : m.links) {
        const media_v2_pad *source = is_data_link(l) ? pad_by_id(m, l.source_id) : nullptr;
        d->links += source != nullptr && source->entity_id == found->id;
    }
    if (node != nullptr) {
        d->dev.major = node->major;
        d->dev.minor = node->minor;
    }
    return 0;
}

// The older requests name a pad by entity and index instead of by id. Zeroing the record first
// keeps stray stack bytes out of the reserved words that are copied to the caller.
media_pad_desc pad_desc(const media_v2_pad &p)
{
    media_pad_desc d{};
    d.entity = p.entity_id;
    d.index = static_cast<uint16_t>(p.index);
    d.flags = p.flags;
    return d;
}

// The request carries no array sizes, so the caller must have room for the counts enum_entities
// reported. Both lists are built in full before anything is copied.
int enum_links(MediaDev &m, media_links_enum *e)
{
    if (entity_by_id(m, e->entity) == nullptr)
        return fail(EINVAL);
    std::vector<media_pad_desc> pads;
    for (const media_v2_pad &p : m.pads) {
        if (p.entity_id == e->entity)
            pads.push_back(pad_desc(p));
    }
    std::vector<media_link_desc> links;
    for (const media_v2_link &l : m.links) {
        const media_v2_pad *source = is_data_link(l) ? pad_by_id(m, l.source_id) : nullptr;
        if (source == nullptr || source->entity_id != e->entity)
            continue;
        media_link_desc d{};
        d.source = pad_desc(*source);
        // A data link's sink id must name a pad of the model, since the lookup's result is used
        // directly.
        d.sink = pad_desc(*pad_by_id(m, l.sink_id));
        d.flags = l.flags;
        links.push_back(d);
    }
    // sizeof does not evaluate pads[0], so an entity without pads or links is no problem here.
    if ((e->pads != nullptr && !copy_to_user(e->pads, pads.data(), pads.size() * sizeof pads[0])) ||
        (e->links != nullptr &&
         !copy_to_user(e->links, links.data(), links.size() * sizeof links[0])))
        return fail(EFAULT);
    memset(e->reserved, 0, sizeof e->reserved);
    return 0;
}

// Whether a running stream passes through the pad.
bool pad_streaming(MediaDev &m, uint32_t pad_id)
{
    // A stream occupies the capture node's pad, its sensor's pad and all pads of its bridge. A
    // link from an idle sensor into a busy bridge is therefore refused too.
    for (Video *v : m.videos) {
        if (!v->streaming)
            continue;
        if (v->pad_id() == pad_id || (v->source != nullptr && v->source->pad_id() == pad_id))
            return true;
        if (v->bridge != nullptr) {
            for (uint32_t p : v->bridge->pads) {
                if (p == pad_id)
                    return true;
            }
        }
    }
    return false;
}

// The link is written only after the last check, so a refused request leaves the graph and its
// version as they were.
int setup_link(MediaDev &m, media_link_desc *desc)
{
    const media_v2_pad *source = pad_of(m, desc->source.entity, desc->source.index);
    const media_v2_pad *sink = pad_of(m, desc->sink.entity, desc->sink.index);
    if (source == nullptr || sink == nullptr)
        return fail(EINVAL);
    media_v2_link *link = nullptr;
    for (media_v2_link &l : m.links) {
        if (l.source_id == source->id && l.sink_id == sink->id)
            link = &l;
    }
    // No such link: a sensor cannot be connected where the hardware has no wire.
    if (link == nullptr)
        return fail(EINVAL);
    const bool enable = desc->flags & MEDIA_LNK_FL_ENABLED;
    // Repeating an immutable link's present flags succeeds, even during a stream, and does not
    // raise the version.
    if (link->flags & MEDIA_LNK_FL_IMMUTABLE)
        return desc->flags == link->flags ? 0 : fail(EINVAL);
    // Only the enabled flag can change.
    if ((desc->flags & ~MEDIA_LNK_FL_ENABLED) != (link->flags & ~MEDIA_LNK_FL_ENABLED))
        return fail(EINVAL);
    // Checked even when the request would change nothing.
    if (pad_streaming(m, sink->id) || pad_streaming(m, source->id))
        return fail(EBUSY);
    // Each sink has one input: a second sensor cannot be enabled beside the first.
    if (enable) {
        // Switching sensors takes two requests in this order: disable the old link, which skips
        // this scan, and then enable the new one.
        for (const media_v2_link &l : m.links) {
            if (&l != link && l.sink_id == sink->id && (l.flags & MEDIA_LNK_FL_ENABLED))
                return fail(EBUSY);
        }
    }
    memset(desc->reserved, 0, sizeof desc->reserved);
    link->flags =
        enable ? (link->flags | MEDIA_LNK_FL_ENABLED) : (link->flags & ~MEDIA_LNK_FL_ENABLED);
    ++m.topology_version;
    log_line("%s SETUP_LINK %u:%u -> %u:%u %u\n", m.name.c_str(), desc->source.entity,
             desc->source.index, desc->sink.entity, desc->sink.index, enable ? 1 : 0);
    return 0;
}

} // namespace

// `arg` must point to the structure that belongs to the request code. That structure is read and
// written directly; only the arrays it names go through copy_to_user.
int media_ioctl(MediaDev &m, unsigned long request, void *arg)
{
    switch (request) {
    case MEDIA_IOC_DEVICE_INFO:
        *static_cast<media_device_info *>(arg) = m.info;
        return 0;
    case MEDIA_IOC_G_TOPOLOGY:
        return topology(m, static_cast<media_v2_topology *>(arg));
    case MEDIA_IOC_ENUM_ENTITIES:
        return enum_entities(m, static_cast<media_entity_desc *>(arg));
    case MEDIA_IOC_ENUM_LINKS:
        return enum_links(m, static_cast<media_links_enum *>(arg));
    case MEDIA_IOC_SETUP_LINK:
        return setup_link(m, static_cast<media_link_desc *>(arg));
    default:
        return fail(ENOTTY);
    }
}

} // namespace emu

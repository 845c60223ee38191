// Controls of a node: the query, read and write requests a V4L2 control handler answers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "model.h"

namespace emu {

namespace {

// The slot of a control is the node's base plus the control's position in node.controls: with a
// base of 10, the third control uses slot 12. The position comes from pointer subtraction, so `c`
// must be the element itself and never a copy. Null when the slot lies beyond the table; callers
// then use the default or store nothing.
std::atomic<int32_t> *value_of(Node &node, const ControlDef &c)
{
    Graph &g = graph();
    const size_t i = node.ctrl_base + static_cast<size_t>(&c - node.controls.data());
    return i < g.num_values ? &g.values[i] : nullptr;
}

// Returns a pointer into node.controls, as value_of requires, or null for an unknown id.
const ControlDef *find_control(Node &node, uint32_t id)
{
    for (const ControlDef &c : node.controls) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// Without a "next" flag this is an exact lookup. With it, the result is the control with the
// smallest id above the given one, or null after the last, which is how an enumeration ends.
const ControlDef *next_control(Node &node, uint32_t id)
{
    const uint32_t flags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    if ((id & flags) == 0)
        return find_control(node, id);
    // Every control here is a plain one: asking for compound controls alone finds none.
    if (!(id & V4L2_CTRL_FLAG_NEXT_CTRL))
        return nullptr;
    const uint32_t after = id & ~flags;
    const ControlDef *best = nullptr;
    // The list need not be sorted: for ids 30, 10, 20 and a start of 10, 30 is taken first and
    // then replaced by 20.
    for (const ControlDef &c : node.controls) {
        if (c.id > after && (best == nullptr || c.id < best->id))
            best = &c;
    }
    return best;
}

// The answer carries the id that was found, not the one asked for, so a caller enumerates by
// setting the flag on each returned id. On failure `q` is left as it was.
int query_ext_ctrl(Node &node, v4l2_query_ext_ctrl *q)
{
    const ControlDef *c = next_control(node, q->id);
    if (c == nullptr)
        return fail(EINVAL);
    *q = {};
    q->id = c->id;
    q->type = c->type;
    snprintf(q->name, sizeof q->name, "%s", c->name);
    q->minimum = c->min;
    q->maximum = c->max;
    q->step = static_cast<uint64_t>(c->step);
    q->default_value = c->def;
    q->flags = c->flags;
    q->elem_size = sizeof(int32_t);
    q->elems = 1;
    return 0;
}

// Answers the older request through query_ext_ctrl, so both follow the same lookup and enumeration
// rules; the 64-bit fields are narrowed to 32 bits.
int query_ctrl(Node &node, v4l2_queryctrl *q)
{
    v4l2_query_ext_ctrl ext{};
    ext.id = q->id;
    if (query_ext_ctrl(node, &ext) == -1)
        return -1;
    *q = {};
    q->id = ext.id;
    q->type = ext.type;
    snprintf(reinterpret_cast<char *>(q->name), sizeof q->name, "%s", ext.name);
    q->minimum = static_cast<int32_t>(ext.minimum);
    q->maximum = static_cast<int32_t>(ext.maximum);
    q->step = static_cast<int32_t>(ext.step);
    q->default_value = static_cast<int32_t>(ext.default_value);
    q->flags = ext.flags;
    return 0;
}

// Every menu control shares the same two item names, so an index above 1 is refused whatever the
// control's own maximum.
int query_menu(Node &node, v4l2_querymenu *q)
{
    const ControlDef *c = find_control(node, q->id);
    static const char *const exposure_items[] = {"Auto Mode", "Manual Mode"};
    if (c == nullptr || c->type != V4L2_CTRL_TYPE_MENU || q->index > 1)
        return fail(EINVAL);
    // Saved first because clearing the structure wipes the caller's id and index.
    const uint32_t id = q->id, index = q->index;
    *q = {};
    q->id = id;
    q->index = index;
    snprintf(reinterpret_cast<char *>(q->name), sizeof q->name, "%s", exposure_items[index]);
    return 0;
}

// The value a write would store, as a driver adjusts it; -1 with errno when refused.
int adjust(const ControlDef &c, int32_t *value)
{
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS || (c.flags & V4L2_CTRL_FLAG_READ_ONLY))
        return fail(EACCES);
    switch (c.type) {
    case V4L2_CTRL_TYPE_BOOLEAN:
        *value = *value != 0;
        break;
    case V4L2_CTRL_TYPE_MENU:
        // A menu value out of range is refused, whereas a number is clamped.
        if (*value < c.min || *value > c.max)
            return fail(ERANGE);
        break;
    case V4L2_CTRL_TYPE_BUTTON:
        *value = 0;
        break;
    default:
        *value = std::clamp(*value, c.min, c.max);
        // Rounds to the nearest step counted from the minimum, not from zero. With a minimum of 1
        // and a step of 4, 6 becomes 1 + (5 + 2) / 4 * 4 = 5, and 8 becomes 1 + (7 + 2) / 4 * 4 =
        // 9.
        if (c.step > 1)
            *value = c.min + (*value - c.min + c.step / 2) / c.step * c.step;
        break;
    }
    return 0;
}

// Describes the control as it stands now, so a new value must be stored before this is called. The
// sequence number is left for queue_event to fill in.
v4l2_event control_event(Node &node, const ControlDef &c, uint32_t changes)
{
    v4l2_event ev{};
    ev.type = V4L2_EVENT_CTRL;
    ev.id = c.id;
    ev.u.ctrl.changes = changes;
    ev.u.ctrl.type = c.type;
    // Classes, buttons and write-only controls have no readable value; theirs stays 0.
    if (c.type != V4L2_CTRL_TYPE_CTRL_CLASS && c.type != V4L2_CTRL_TYPE_BUTTON &&
        !(c.flags & V4L2_CTRL_FLAG_WRITE_ONLY)) {
        std::atomic<int32_t> *v = value_of(node, c);
        ev.u.ctrl.value = v != nullptr ? v->load() : c.def;
    }
    ev.u.ctrl.flags = c.flags;
    ev.u.ctrl.minimum = c.min;
    ev.u.ctrl.maximum = c.max;
    ev.u.ctrl.step = c.step;
    ev.u.ctrl.default_value = c.def;
    clock_gettime(CLOCK_MONOTONIC, &ev.timestamp);
    return ev;
}

// Takes the event by value because each open file numbers its own events.
void queue_event(File &file, v4l2_event ev)
{
    ev.sequence = file.event_sequence++;
    file.events.push_back(ev);
}

// A one-shot focus drives the lens onto the page. Like a real driver, the sensor ignores it
// while continuous focus is on; continuous focus itself has no lens drive here (its firmware
// is not emulated), so only a one-shot or a manual position moves the lens.
void start_focus(Node &node)
{
    // Stays 0 on a node without continuous focus, so a one-shot works there.
    int32_t continuous = 0;
    if (control_value(node, V4L2_CID_FOCUS_AUTO, &continuous) && continuous != 0)
        return;
    if (const ControlDef *lens = find_control(node, V4L2_CID_FOCUS_ABSOLUTE)) {
        // The position goes straight into the lens's slot, not through store, so no event or log
        // line tells of it.
        if (std::atomic<int32_t> *v = value_of(node, *lens))
            v->store(focus_sharp);
    }
}

// Expects a value that adjust has already accepted; nothing is checked here. `request` only names
// the call in the log line.
void store(Node &node, File &writer, const ControlDef &c, int32_t value, const char *request)
{
    if (c.id == V4L2_CID_AUTO_FOCUS_START)
        start_focus(node);
    // A button keeps no value, so pressing it changes nothing that subscribers could hear of; it
    // is only logged.
    if (c.type != V4L2_CTRL_TYPE_BUTTON) {
        if (std::atomic<int32_t> *v = value_of(node, c)) {
            // The exchange stores the new value and yields the old one in a single step. Writing
            // the value already held therefore queues no event.
            const bool changed = v->exchange(value) != value;
            // Subscribers hear of the change; the writer only if it asked for its own.
            for (auto &[fd, f] : open_files()) {
                if (!changed || f->node != &node || !f->subscribed.count(c.id))
                    continue;
                // The subscription is known to exist by now, so the [] lookup adds no entry to the
                // map.
                if (f.get() == &writer && !(f->subscribed[c.id] & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK))
                    continue;
                queue_event(*f, control_event(node, c, V4L2_EVENT_CTRL_CH_VALUE));
            }
        }
    }
    // Logged for every write that gets here, buttons and unchanged values included.
    log_line("%s %s 0x%08x %d\n", node.name.c_str(), request, c.id, value);
}

// Classes and write-only controls are refused even when only the default is asked for. A control
// without a slot reads as its default.
int read_control(Node &node, const ControlDef &c, int32_t *value, bool defaults)
{
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS || (c.flags & V4L2_CTRL_FLAG_WRITE_ONLY))
        return fail(EACCES);
    if (defaults) {
        *value = c.def;
        return 0;
    }
    std::atomic<int32_t> *v = value_of(node, c);
    *value = v != nullptr ? v->load() : c.def;
    return 0;
}

// Whether `which` names values every control of the request has: the current ones, the
// defaults, or (the older form) those of one control class.
bool which_fits(uint32_t which, uint32_t id)
{
    // The class is the upper part of the id: 0x00980900 belongs to 0x00980000.
    return which == V4L2_CTRL_WHICH_CUR_VAL || which == V4L2_CTRL_WHICH_DEF_VAL ||
           V4L2_CTRL_ID2WHICH(id) == which;
}

// Serves get, set and try in two passes: the first checks each control and works out its value,
// the second stores for a set and fills in the answer. When neither `get` nor `set` holds, the
// request is a try, which adjusts values as a set would but stores none.
int ext_ctrls(Node &node, File &file, unsigned long request, v4l2_ext_controls *ctrls)
{
    const bool get = request == VIDIOC_G_EXT_CTRLS, set = request == VIDIOC_S_EXT_CTRLS;
    // An index equal to the count means that no single control is to blame.
    ctrls->error_idx = ctrls->count;
    // No media requests here: values of a request are unknown.
    if (ctrls->which == V4L2_CTRL_WHICH_REQUEST_VAL)
        return fail(EINVAL);
    // Defaults can be read but neither written nor tried.
    if (ctrls->which == V4L2_CTRL_WHICH_DEF_VAL && !get)
        return fail(EINVAL);
    if (ctrls->count == 0) {
        // An empty request only checks that the class exists.
        if (ctrls->which == V4L2_CTRL_WHICH_CUR_VAL || ctrls->which == V4L2_CTRL_WHICH_DEF_VAL)
            return 0;
        for (const ControlDef &c : node.controls) {
            if (V4L2_CTRL_ID2WHICH(c.id) == ctrls->which)
                return 0;
        }
        return fail(EINVAL);
    }
    // Checked before the count decides how much memory is allocated.
    if (ctrls->count > V4L2_CTRL_MAX_DIMS * 1024)
        return fail(ENOMEM);
    std::vector<v4l2_ext_control> list(ctrls->count);
    if (!copy_from_user(list.data(), ctrls->controls, list.size() * sizeof list[0]))
        return fail(EFAULT);

    // All or nothing: every control is checked before any is stored.
    std::vector<int32_t> values(ctrls->count);
    for (uint32_t i = 0; i < ctrls->count; ++i) {
        const ControlDef *c = find_control(node, list[i].id);
        if (c == nullptr || !which_fits(ctrls->which, list[i].id)) {
            // A trial names the control it could not find; reads and writes name none.
            ctrls->error_idx = get || set ? ctrls->count : i;
            return fail(EINVAL);
        }
        // A set or try starts from the requested value; a get overwrites it.
        values[i] = list[i].value;
        const int r =
            get ? read_control(node, *c, &values[i], ctrls->which == V4L2_CTRL_WHICH_DEF_VAL)
                : adjust(*c, &values[i]);
        if (r == -1) {
            // Reading a write-only control is refused as a whole; a refused value is named.
            ctrls->error_idx = get || set ? ctrls->count : i;
            return -1;
        }
    }
    for (uint32_t i = 0; i < ctrls->count; ++i) {
        // The first pass found every id, so the lookup cannot give null here. An id listed twice
        // is stored twice, and the later value stays.
        if (set)
            store(node, file, *find_control(node, list[i].id), values[i], "S_EXT_CTRLS");
        // The caller gets back what was read or, for a set or try, the adjusted value.
        list[i].value = values[i];
    }
    if (!copy_to_user(ctrls->controls, list.data(), list.size() * sizeof list[0]))
        return fail(EFAULT);
    return 0;
}

int event_request(Node &node, File &file, unsigned long request, void *arg)
{
    switch (request) {
    case VIDIOC_SUBSCRIBE_EVENT: {
        auto *sub = static_cast<v4l2_event_subscription *>(arg);
        const ControlDef *c = find_control(node, sub->id);
        if (sub->type != V4L2_EVENT_CTRL || c == nullptr)
            return fail(EINVAL);
        // Subscribing again to the same control replaces the earlier flags.
        file.subscribed[c->id] = sub->flags;
        // The first event gives the subscriber its starting point, so it is marked as changing
        // value, flags and range together.
        if ((sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) && c->type != V4L2_CTRL_TYPE_CTRL_CLASS)
            queue_event(file, control_event(node, *c,
                                            V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS |
                                                V4L2_EVENT_CTRL_CH_RANGE));
        return 0;
    }
    case VIDIOC_UNSUBSCRIBE_EVENT: {
        auto *sub = static_cast<v4l2_event_subscription *>(arg);
        if (sub->type == V4L2_EVENT_ALL) {
            file.subscribed.clear();
            file.events.clear();
            return 0;
        }
        if (sub->type != V4L2_EVENT_CTRL)
            return fail(EINVAL);
        file.subscribed.erase(sub->id);
        // Events already queued for this control go too, so none is delivered after the
        // unsubscription.
        std::erase_if(file.events, [&](const v4l2_event &ev) { return ev.id == sub->id; });
        return 0;
    }
    // control_ioctl passes on just three requests, so this is the only one left. An empty queue
    // fails at once instead of waiting.
    default: { // VIDIOC_DQEVENT
        if (file.events.empty())
            return fail(ENOENT);
        auto *ev = static_cast<v4l2_event *>(arg);
        *ev = file.events.front();
        file.events.pop_front();
        // Counted after the removal: taking one of three events reports 2.
        ev->pending = static_cast<uint32_t>(file.events.size());
        return 0;
    }
    }
}

} // namespace

// The request decides which structure `arg` points to. Results go back through that structure, and
// the return value is 0 or -1.
int control_ioctl(Node &node, File &file, unsigned long request, void *arg)
{
    switch (request) {
    case VIDIOC_QUERY_EXT_CTRL:
        return query_ext_ctrl(node, static_cast<v4l2_query_ext_ctrl *>(arg));
    case VIDIOC_QUERYCTRL:
        return query_ctrl(node, static_cast<v4l2_queryctrl *>(arg));
    case VIDIOC_QUERYMENU:
        return query_menu(node, static_cast<v4l2_querymenu *>(arg));
    case VIDIOC_G_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        const ControlDef *def = find_control(node, c->id);
        return def == nullptr ? fail(EINVAL) : read_control(node, *def, &c->value, false);
    }
    case VIDIOC_S_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        const ControlDef *def = find_control(node, c->id);
        if (def == nullptr)
            return fail(EINVAL);
        // Adjusts the caller's structure in place, so the caller sees the value that was really
        // stored.
        if (adjust(*def, &c->value) == -1)
            return -1;
        store(node, file, *def, c->value, "S_CTRL");
        return 0;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        return ext_ctrls(node, file, request, static_cast<v4l2_ext_controls *>(arg));
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT:
    case VIDIOC_DQEVENT:
        return event_request(node, file, request, arg);
    default:
        return fail(ENOTTY);
    }
}

// False, with `value` untouched, when the node lacks the control or the control has no slot.
// Unlike read_control, it does not fall back to the default or refuse write-only controls.
bool control_value(Node &node, uint32_t id, int32_t *value)
{
    const ControlDef *c = find_control(node, id);
    std::atomic<int32_t> *v = c != nullptr ? value_of(node, *c) : nullptr;
    if (v == nullptr)
        return false;
    *value = v->load();
    return true;
}

// An unknown control gives 0, which cannot be told from a real default of 0.
int32_t control_default(Node &node, uint32_t id)
{
    const ControlDef *c = find_control(node, id);
    return c != nullptr ? c->def : 0;
}

// A descriptor that is not among the open files simply has no events.
bool pending_event(int fd)
{
    auto it = open_files().find(fd);
    return it != open_files().end() && !it->second->events.empty();
}

} // namespace emu

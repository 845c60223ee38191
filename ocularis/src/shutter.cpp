#include "shutter.h"

#include <glib.h>

namespace {

OCShutter state = OCShutter::free;
guint bound_source = 0;
void (*timeout_handler)() = nullptr;

void stop_bound()
{
    if (bound_source != 0)
        g_source_remove(bound_source);
    bound_source = 0;
}

gboolean bound_expired_cb(gpointer)
{
    bound_source = 0;
    if (state == OCShutter::capturing && timeout_handler != nullptr)
        timeout_handler();
    return G_SOURCE_REMOVE;
}

bool under_way()
{
    return state == OCShutter::capturing || state == OCShutter::developing;
}

} // namespace

OCShutter oc_shutter_state()
{
    return state;
}

bool oc_shutter_take(void (*on_timeout)())
{
    if (state != OCShutter::free)
        return false;
    state = OCShutter::capturing;
    timeout_handler = on_timeout;
    stop_bound();
    bound_source = g_timeout_add_seconds(OC_BURST_BOUND_SECONDS, bound_expired_cb, nullptr);
    return true;
}

bool oc_shutter_developing()
{
    if (state != OCShutter::capturing)
        return false;
    stop_bound();
    state = OCShutter::developing;
    return true;
}

bool oc_shutter_done()
{
    if (!under_way())
        return false;
    stop_bound();
    state = OCShutter::done;
    return true;
}

bool oc_shutter_fail()
{
    if (!under_way())
        return false;
    stop_bound();
    state = OCShutter::free;
    return true;
}

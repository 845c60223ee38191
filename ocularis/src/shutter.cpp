/*
 * Lets one photo at a time hold the shutter and answers false to a step that does not fit the
 * current state. Taking it arms a one-shot timer, which the next accepted step removes, so the
 * timeout handler runs only if capturing outlasts the bound.
 */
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
    // The source ends when this callback returns, so its id is cleared first and no later
    // stop_bound tries to remove a source that is gone.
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

namespace {

// A step of the photo happens only from the states it may follow; the bound ends with it.
bool move_to(OCShutter next, bool allowed)
{
    if (!allowed)
        return false;
    stop_bound();
    state = next;
    return true;
}

} // namespace

bool oc_shutter_developing()
{
    return move_to(OCShutter::developing, state == OCShutter::capturing);
}

bool oc_shutter_done()
{
    return move_to(OCShutter::done, under_way());
}

bool oc_shutter_fail()
{
    return move_to(OCShutter::free, under_way());
}

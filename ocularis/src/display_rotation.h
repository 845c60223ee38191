// Follows the display's rotation through the compositor's display configuration: the camera
// thread learns it, and the preview's button boxes turn with it. Thread-bound: the main thread.
#pragma once

#include <gio/gio.h>

// Subscribes to monitor changes on `connection` and asks for the current configuration.
void oc_display_rotation_watch(GDBusConnection *connection);

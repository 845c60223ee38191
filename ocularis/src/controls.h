// The ISO and shutter popovers: a scale and an "auto" toggle per control, changes passed on to
// the camera thread. Thread-bound: the main thread only.
#pragma once

#include <gtk/gtk.h>

// Opens the popovers from these buttons; either may be null (a layout without it).
void oc_controls_attach(GtkWidget *iso_button, GtkWidget *shutter_button);

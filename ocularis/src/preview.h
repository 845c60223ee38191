// The preview area: draws the latest preview texture turned with the display and marks the
// scanned codes; a tap opens the code under it or starts a focus. Thread-bound: the main thread.
#pragma once

#include <gtk/gtk.h>

// Connects the area's GL, resize and tap handlers.
void oc_preview_attach(GtkWidget *preview);

/*
 * Asks Mutter over D-Bus for its display resources and keeps oc_app.device_rotation and the two
 * preview boxes in step with the answer. One query goes out when the watch starts and another
 * after each MonitorsChanged signal. The replies come back asynchronously to
 * display_config_done_cb, which acts only when the first CRTC's rotation differs from the stored
 * one.
 */
#include "display_rotation.h"

#include "app_state.h"
#include "support/trace.h"

namespace {

// Each box fills one axis and is pinned to an end of the other, the two boxes to opposite ends. A
// layout that lacks either box is left untouched.
void arrange_boxes(int rotation)
{
    GtkWidget *top = oc_app.preview_top_box;
    GtkWidget *bottom = oc_app.preview_bottom_box;
    if (top == nullptr || bottom == nullptr)
        return;
    if (rotation == 0 || rotation == 180) {
        gtk_widget_set_halign(top, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(top), GTK_ORIENTATION_VERTICAL);
        gtk_widget_set_valign(top, rotation == 0 ? GTK_ALIGN_START : GTK_ALIGN_END);
        gtk_widget_set_halign(bottom, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(bottom), GTK_ORIENTATION_HORIZONTAL);
        gtk_widget_set_valign(bottom, rotation == 0 ? GTK_ALIGN_END : GTK_ALIGN_START);
    } else {
        gtk_widget_set_valign(top, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(top), GTK_ORIENTATION_HORIZONTAL);
        gtk_widget_set_halign(top, rotation == 90 ? GTK_ALIGN_END : GTK_ALIGN_START);
        gtk_widget_set_valign(bottom, GTK_ALIGN_FILL);
        gtk_orientable_set_orientation(GTK_ORIENTABLE(bottom), GTK_ORIENTATION_VERTICAL);
        gtk_widget_set_halign(bottom, rotation == 90 ? GTK_ALIGN_START : GTK_ALIGN_END);
    }
}

void display_config_done_cb(GObject *source, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        trace_out("Failed to get display configuration: %s\n", error->message);
        return;
    }
    // Child 0 of the reply is a serial number and child 1 the array of CRTCs. In a CRTC's tuple
    // (uxiiiiiuaua{sv}), index 7 is the second u, the transform.
    g_autoptr(GVariant) crtcs = g_variant_get_child_value(reply, 1);
    if (g_variant_n_children(crtcs) > 0) {
        guint32 transform = 0;
        {
            g_autoptr(GVariant) crtc = g_variant_get_child_value(crtcs, 0);
            g_variant_get_child(crtc, 7, "u", &transform);
        }
        // Flipped transforms (4 and up) are not rotations this program can show.
        const int rotation = static_cast<int>(transform) * 90;
        // Transform 1 gives 90 and 3 gives 270. A signal that leaves the rotation as it was stops
        // here, without touching the pipeline or the layout.
        if (transform < 4 && rotation != oc_app.device_rotation) {
            oc_app.device_rotation = rotation;
            oc_app_update_io_pipeline();
            arrange_boxes(rotation);
        }
    }
}

void query_display_config(GDBusConnection *connection)
{
    // With NO_AUTO_START a desktop without Mutter gives an error rather than a started service,
    // and the rotation stays as it was. GLib checks the reply against the type given here, so the
    // callback can index it without checks of its own.
    g_dbus_connection_call(
        connection, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
        "org.gnome.Mutter.DisplayConfig", "GetResources", nullptr,
        G_VARIANT_TYPE("(ua(uxiiiiiuaua{sv})a(uxiausauaua{sv})a(uxuudu)ii)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, display_config_done_cb, nullptr);
}

void monitors_changed_cb(GDBusConnection *connection, const char *, const char *, const char *,
                         const char *, GVariant *, gpointer)
{
    query_display_config(connection);
}

} // namespace

void oc_display_rotation_watch(GDBusConnection *connection)
{
    g_dbus_connection_signal_subscribe(connection, nullptr, "org.gnome.Mutter.DisplayConfig",
                                       "MonitorsChanged", "/org/gnome/Mutter/DisplayConfig",
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, monitors_changed_cb,
                                       nullptr, nullptr);
    query_display_config(connection);
}

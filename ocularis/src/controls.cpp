/*
 * Opens a popover with a slider and an automatic switch for gain or exposure. Both share one
 * builder function and differ in the setters passed to it; the signal callbacks call those
 * setters, which store the value in the shared application state and post it to the camera thread
 * only when it changed.
 */
#include "controls.h"

#include <cstdint>
#include <cstdio>

#include <glib/gi18n.h>

#include "app_state.h"
#include "camera_config.h"

namespace {

using ValueSetter = void (*)(double);
using AutoSetter = void (*)(bool);

// Links one popover's widgets to the setters for its control. It is the user data of both signal
// callbacks.
struct PopoverSetters {
    ValueSetter set_value;
    AutoSetter set_auto;
    GtkWidget *value_label;
    GtkWidget *scale;
};

void scale_changed_cb(GtkRange *range, gpointer data)
{
    auto *setters = static_cast<PopoverSetters *>(data);
    const double value = gtk_range_get_value(range);
    setters->set_value(value);
    char text[12];
    snprintf(text, sizeof text, "%.0f", value);
    gtk_label_set_label(GTK_LABEL(setters->value_label), text);
}

void auto_toggled_cb(GtkToggleButton *button, gpointer data)
{
    auto *setters = static_cast<PopoverSetters *>(data);
    const bool active = gtk_toggle_button_get_active(button);
    setters->set_auto(active);
    // The slider is locked while automatic mode is on, matching the state set when the popover
    // opens.
    gtk_widget_set_sensitive(setters->scale, !active);
}

void open_controls(GtkWidget *parent, const char *title_name, bool auto_enabled, double value,
                   double value_min, double value_max, ValueSetter set_value, AutoSetter set_auto)
{
    g_autoptr(GtkBuilder) builder =
        gtk_builder_new_from_resource("/org/norvane/Ocularis/controls-popover.ui");
    GtkWidget *popover = GTK_WIDGET(gtk_builder_get_object(builder, "controls"));
    GtkWidget *scale = GTK_WIDGET(gtk_builder_get_object(builder, "scale"));
    GtkWidget *title = GTK_WIDGET(gtk_builder_get_object(builder, "title"));
    GtkWidget *value_label = GTK_WIDGET(gtk_builder_get_object(builder, "value-label"));
    GtkWidget *auto_button = GTK_WIDGET(gtk_builder_get_object(builder, "auto-button"));

    gtk_label_set_label(GTK_LABEL(title), title_name);
    gtk_range_set_range(GTK_RANGE(scale), value_min, value_max);
    gtk_range_set_value(GTK_RANGE(scale), value);
    // Room for eleven characters and the terminator, enough for any int32_t, even -2147483648.
    char text[12];
    snprintf(text, sizeof text, "%.0f", value);
    gtk_label_set_label(GTK_LABEL(value_label), text);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(auto_button), auto_enabled);
    gtk_widget_set_sensitive(scale, !auto_enabled);

    // The popover owns this block and frees it when it is destroyed, so the callbacks have it for
    // as long as the popover lives.
    auto *setters = g_new0(PopoverSetters, 1);
    *setters = {set_value, set_auto, value_label, scale};
    g_object_set_data_full(G_OBJECT(popover), "setters", setters, g_free);
    // Connected only after the widgets have their starting values; earlier, filling them in would
    // call the setters and write to the application state.
    g_signal_connect(scale, "value-changed", G_CALLBACK(scale_changed_cb), setters);
    g_signal_connect(auto_button, "toggled", G_CALLBACK(auto_toggled_cb), setters);

    // The parent takes its reference while the builder still holds the popover; the builder lets
    // go when this function returns.
    gtk_widget_set_parent(popover, parent);
    gtk_popover_popup(GTK_POPOVER(popover));
}

void set_gain(double value)
{
    // The slider moves in fractions but gain is whole: 12.3 and 12.9 both become 12, so the second
    // move posts nothing.
    if (static_cast<int32_t>(value) != oc_app.gain) {
        oc_app.gain = static_cast<int32_t>(value);
        oc_app_update_io_pipeline();
    }
}

void set_gain_auto(bool is_auto)
{
    // The switch says automatic while the state stores manual, hence the negation.
    if (!is_auto != oc_app.gain_is_manual) {
        oc_app.gain_is_manual = !is_auto;
        oc_app_update_io_pipeline();
    }
}

void set_shutter(double value)
{
    // The conversion below needs the capture height of the current camera, so without one the move
    // is ignored.
    if (oc_app.camera == nullptr)
        return;
    // Scales the slider's share of 360 to the capture height: 180 at a height of 3000 gives 1500.
    // The cast drops any fraction.
    const auto exposure = static_cast<int32_t>(value / 360.0 * oc_app.camera->capture_mode.height);
    if (exposure != oc_app.exposure) {
        oc_app.exposure = exposure;
        oc_app_update_io_pipeline();
    }
}

void set_shutter_auto(bool is_auto)
{
    if (!is_auto != oc_app.exposure_is_manual) {
        oc_app.exposure_is_manual = !is_auto;
        oc_app_update_io_pipeline();
    }
}

void open_iso_controls(GtkWidget *button, gpointer)
{
    open_controls(button, "ISO", !oc_app.gain_is_manual, oc_app.gain, 0, oc_app.gain_max, set_gain,
                  set_gain_auto);
}

void open_shutter_controls(GtkWidget *button, gpointer)
{
    open_controls(button, _("Shutter"), !oc_app.exposure_is_manual, oc_app.exposure, 1, 360,
                  set_shutter, set_shutter_auto);
}

} // namespace

// Either button may be null, in which case that control is left unconnected.
void oc_controls_attach(GtkWidget *iso_button, GtkWidget *shutter_button)
{
    if (iso_button != nullptr)
        g_signal_connect(iso_button, "clicked", G_CALLBACK(open_iso_controls), nullptr);
    if (shutter_button != nullptr)
        g_signal_connect(shutter_button, "clicked", G_CALLBACK(open_shutter_controls), nullptr);
}

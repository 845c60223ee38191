/*
 * Checks the GResource bundle linked into the test program at two levels. The plain test uses GIO
 * alone: it compares the list of names under the prefix, then each entry's size and flags, the
 * text of one layout, and the error for paths that must not exist. The fixture tests need a
 * display, so they run behind an Xvfb member and let GTK build the layouts, parse the style sheet
 * and resolve icons. Both levels share the prefix constant, and the GLib objects and strings they
 * own are released by hand.
 */
#include <set>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "xvfb.h"

namespace {

// The final slash is needed: file names are appended directly, both for the lookups and for the
// expected icon URIs.
const char *const prefix = "/org/norvane/Ocularis/";

// Compared for equality with what is found, so a file added to the bundle fails the test just as a
// missing one does, until it is listed here. Being a set, it makes the order of enumeration
// irrelevant.
const std::set<std::string> bundle = {
    "camera.ui",
    "controls-popover.ui",
    "camera.css",
    "blit.vert",
    "blit.frag",
    "solid.vert",
    "solid.frag",
    "debayer.vert",
    "debayer.frag",
    "light.svg",
    "exit.svg",
    "play.svg",
    "folder-symbolic.svg",
    "settings-symbolic.svg",
    "shutter-button-symbolic.svg",
    "shutter-symbolic.svg",
    "switch-camera-symbolic.svg",
};

TEST(Resources, BundleHoldsExactlyItsFilesUncompressed)
{
    GError *error = nullptr;
    gchar **children = g_resources_enumerate_children(prefix, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    ASSERT_NE(children, nullptr) << error->message;
    // The strings are copied into the set, so the array can be freed right after.
    std::set<std::string> found(children, children + g_strv_length(children));
    g_strfreev(children);
    EXPECT_EQ(found, bundle);

    for (const std::string &name : bundle) {
        SCOPED_TRACE(name);
        gsize size = 0;
        // Starts with the compressed bit set, so the check below passes only if the call really
        // writes the flags.
        guint32 flags = 1;
        EXPECT_TRUE(g_resources_get_info((prefix + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                         &size, &flags, nullptr));
        EXPECT_GT(size, 0u);
        EXPECT_EQ(flags & G_RESOURCE_FLAGS_COMPRESSED, 0u);
    }

    GBytes *layout = g_resources_lookup_data("/org/norvane/Ocularis/camera.ui",
                                             G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(layout, nullptr);
    // GBytes carries its own length, so the string is built from pointer and size instead of
    // relying on a terminator.
    const std::string text(static_cast<const char *>(g_bytes_get_data(layout, nullptr)),
                           g_bytes_get_size(layout));
    EXPECT_NE(text.find("<object class=\"GtkWindow\" id=\"window\">"), std::string::npos);
    g_bytes_unref(layout);

    // One unknown name, one real file under a subfolder that the flat bundle does not have, and a
    // bundle description that must not be packed into itself.
    for (const char *missing :
         {"/org/norvane/Ocularis/missing.ui", "/org/norvane/Ocularis/icons/light.svg",
          "/org/norvane/Ocularis/gresource.xml"}) {
        GBytes *none = g_resources_lookup_data(missing, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
        EXPECT_EQ(none, nullptr) << missing;
        EXPECT_TRUE(g_error_matches(error, G_RESOURCE_ERROR, G_RESOURCE_ERROR_NOT_FOUND));
        // Frees the error and sets it back to null, which GLib requires before the same variable
        // takes the next error.
        g_clear_error(&error);
    }
}

// Layouts, style sheet and icons as GTK itself reads them, on a private X server.
class ResourcesOnDisplay : public testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no widget code runs without a
    // display.
    void SetUp() override
    {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        ASSERT_TRUE(gtk_init_check()) << "GTK found no display";
    }
    // As a member it is constructed before SetUp and destroyed after the test body, so it spans
    // all GTK use in the test.
    Xvfb xvfb_;
};

// Returns a pointer the builder still owns. A missing id is a non-fatal failure and gives null;
// the cast checks nothing, so T has to match the class in the layout.
template <typename T> T *object(GtkBuilder *builder, const char *id)
{
    GObject *o = gtk_builder_get_object(builder, id);
    EXPECT_NE(o, nullptr) << id;
    return reinterpret_cast<T *>(o);
}

TEST_F(ResourcesOnDisplay, LayoutsBuildWithTheirWidgetsAndActions)
{
    GtkBuilder *builder = gtk_builder_new_from_resource("/org/norvane/Ocularis/camera.ui");
    GtkWindow *window = object<GtkWindow>(builder, "window");
    ASSERT_NE(window, nullptr);
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1440);
    EXPECT_EQ(height, 720);
    EXPECT_FALSE(gtk_window_get_decorated(window));

    GtkStack *stack = object<GtkStack>(builder, "main_stack");
    EXPECT_NE(gtk_stack_get_child_by_name(stack, "main"), nullptr);
    EXPECT_TRUE(gtk_gl_area_get_use_es(object<GtkGLArea>(builder, "preview")));

    GtkBox *top = object<GtkBox>(builder, "top-box");
    EXPECT_EQ(gtk_box_get_spacing(top), 23);
    EXPECT_EQ(gtk_widget_get_margin_start(GTK_WIDGET(top)), 142);
    EXPECT_EQ(gtk_widget_get_margin_bottom(GTK_WIDGET(top)), 82);
    GtkBox *bottom = object<GtkBox>(builder, "bottom-box");
    EXPECT_EQ(gtk_widget_get_margin_end(GTK_WIDGET(bottom)), 252);
    EXPECT_EQ(gtk_widget_get_margin_bottom(GTK_WIDGET(bottom)), 275);

    EXPECT_STREQ(gtk_actionable_get_action_name(object<GtkActionable>(builder, "light-control")),
                 "app.light");
    EXPECT_STREQ(
        gtk_actionable_get_action_name(object<GtkActionable>(builder, "iso-controls-button")),
        "app.quit");
    // This button is reached by position, not by id: a widget placed before it in the bottom box
    // would be tested in its stead.
    GtkWidget *capture = gtk_widget_get_first_child(GTK_WIDGET(bottom));
    ASSERT_NE(capture, nullptr);
    EXPECT_STREQ(gtk_actionable_get_action_name(GTK_ACTIONABLE(capture)), "app.capture");
    EXPECT_TRUE(gtk_widget_has_css_class(capture, "circular"));
    GtkWidget *image = gtk_button_get_child(GTK_BUTTON(capture));
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(image)), "play");
    EXPECT_EQ(gtk_image_get_pixel_size(GTK_IMAGE(image)), 170);
    // GTK keeps its own reference to a toplevel window, so dropping the builder alone would not
    // free it.
    gtk_window_destroy(window);
    g_object_unref(builder);

    GtkBuilder *popover =
        gtk_builder_new_from_resource("/org/norvane/Ocularis/controls-popover.ui");
    EXPECT_NE(object<GtkPopover>(popover, "controls"), nullptr);
    EXPECT_NE(object<GtkLabel>(popover, "title"), nullptr);
    EXPECT_FALSE(gtk_scale_get_draw_value(object<GtkScale>(popover, "scale")));
    EXPECT_NE(object<GtkLabel>(popover, "value-label"), nullptr);
    EXPECT_STREQ(gtk_button_get_label(object<GtkButton>(popover, "auto-button")), "auto");
    g_object_unref(popover);
}

void count_parsing_error_cb(GtkCssProvider *, GtkCssSection *, GError *, gpointer errors)
{
    ++*static_cast<int *>(errors);
}

TEST_F(ResourcesOnDisplay, StyleSheetParsesAndIconsResolveFromThePrefix)
{
    GtkCssProvider *css = gtk_css_provider_new();
    int errors = 0;
    // Connected before the load, because parse errors are emitted while the sheet is being read.
    g_signal_connect(css, "parsing-error", G_CALLBACK(count_parsing_error_cb), &errors);
    gtk_css_provider_load_from_resource(css, "/org/norvane/Ocularis/camera.css");
    EXPECT_EQ(errors, 0);
    // An empty sheet would also give zero errors, so a known class is looked up to show that rules
    // were loaded.
    char *text = gtk_css_provider_to_string(css);
    EXPECT_NE(std::string(text).find(".errorbox"), std::string::npos);
    g_free(text);
    g_object_unref(css);

    GtkIconTheme *theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    gtk_icon_theme_add_resource_path(theme, prefix);
    // Pictures at the top of the prefix are the theme's unthemed fallback for their names.
    for (const char *name : {"light", "exit", "play"}) {
        SCOPED_TRACE(name);
        GtkIconPaintable *icon = gtk_icon_theme_lookup_icon(
            theme, name, nullptr, 170, 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0));
        ASSERT_NE(icon, nullptr);
        GFile *file = gtk_icon_paintable_get_file(icon);
        ASSERT_NE(file, nullptr);
        char *uri = g_file_get_uri(file);
        EXPECT_EQ(std::string(uri), std::string("resource://") + prefix + name + ".svg");
        g_free(uri);
        g_object_unref(file);
        g_object_unref(icon);
    }
}

} // namespace

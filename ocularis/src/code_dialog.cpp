/*
 * Shows a scanned code in a modal dialog and acts on the button pressed. Opening makes a cleaned
 * copy of the text and passes it to the response handler, which launches or copies it, frees it
 * and destroys the dialog.
 */
#include "code_dialog.h"

#include <glib/gi18n.h>

#include "zbar_pipeline.h"

namespace {

void code_dialog_response_cb(GtkDialog *dialog, int response, gpointer data)
{
    // Takes ownership of the string, so it is freed on return; the handler must run only once per
    // dialog.
    g_autofree char *text = static_cast<char *>(data);
    if (response == GTK_RESPONSE_YES) {
        g_autoptr(GError) error = nullptr;
        if (!g_app_info_launch_default_for_uri(text, nullptr, &error))
            g_printerr("Could not launch application: %s\n", error->message);
    }
    // Opening a URL also copies it, so the text is at hand even when the launch failed.
    if (response == GTK_RESPONSE_YES || response == GTK_RESPONSE_ACCEPT) {
        gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), text);
    } else if (response != GTK_RESPONSE_CANCEL && response != GTK_RESPONSE_DELETE_EVENT) {
        g_printerr("Wrong dialog response: %d\n", response);
    }
    gtk_window_destroy(GTK_WINDOW(dialog));
}

} // namespace

void oc_code_dialog_open(GtkWindow *parent, const OCZBarCode *code)
{
    // Barcode contents are outside input: valid UTF-8 before GTK shows them, escaped before they
    // go into markup. The response handler owns the text.
    char *text = g_utf8_make_valid(code->data, -1);
    GtkWidget *dialog;
    const auto flags =
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    if (g_uri_is_valid(text, G_URI_FLAGS_PARSE_RELAXED, nullptr)) {
        dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                        _("Found a URL '%s' encoded in a %s."), text, code->type);
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Open URL"), GTK_RESPONSE_YES, nullptr);
    } else {
        dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                        _("Found data encoded in a %s."), code->type);
        // The main message above is plain text and needs no escaping; this secondary one is parsed
        // as markup, where a bare "<" or "&" would break it.
        g_autofree char *escaped = g_markup_escape_text(text, -1);
        gtk_message_dialog_format_secondary_markup(GTK_MESSAGE_DIALOG(dialog), "<small>%s</small>",
                                                   escaped);
    }
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), _("_Copy"), GTK_RESPONSE_ACCEPT, _("_Cancel"),
                           GTK_RESPONSE_CANCEL, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(code_dialog_response_cb), text);
    gtk_widget_show(dialog);
}

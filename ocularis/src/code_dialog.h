// The dialog that offers a scanned code: open it (a URL) or copy it. Thread-bound: the main
// thread only.
#pragma once

#include <gtk/gtk.h>

struct OCZBarCode;

// Shows the dialog over `parent`; the code's text is copied.
void oc_code_dialog_open(GtkWindow *parent, const OCZBarCode *code);

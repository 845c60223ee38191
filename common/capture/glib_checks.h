// GLib's precondition macros, naming the failing function as C callers know it.
#pragma once

#include <glib.h>

// Without this, C++ builds put the whole signature into every warning.
#undef G_STRFUNC
#define G_STRFUNC (__func__)

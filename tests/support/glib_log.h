// Collects GLib warnings and criticals raised within a scope. Thread-bound.
#pragma once

#include <string>

#include <glib.h>

// Stands in for GLib's default log handler and gathers warning and critical messages into one
// string for a test to read or search. The destructor puts the previous handler back.
class GlibLog
{
public:
    GlibLog() { old_ = g_log_set_default_handler(&GlibLog::collect, this); }
    ~GlibLog() { g_log_set_default_handler(old_, nullptr); }
    GlibLog(const GlibLog &) = delete;
    GlibLog &operator=(const GlibLog &) = delete;

    // Every message, one per line.
    const std::string &text() const { return text_; }
    bool has(const std::string &part) const { return text_.find(part) != std::string::npos; }

private:
    static void collect(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self)
    {
        // The level can carry flag bits such as fatal or recursion, so it is masked, not compared.
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
            static_cast<GlibLog *>(self)->text_ += std::string(message) + "\n";
    }

    GLogFunc old_;
    std::string text_;
};

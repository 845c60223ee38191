// Trace output, byte for byte as the callers give it. Thread-safe: each line is one stdio call.
#pragma once

#include <cstdarg>
#include <cstdio>

// Marks a text that others read: a trace line, message or error text that the host program, the
// preview channel's client or the tests depend on, byte for byte. Leave such texts as they are
// (spelling included) when tidying the code around them.
#define FIXED_TEXT(text) text

// Progress and trace lines go to standard output, flushed at once so that a reader of the
// process output (tests, the host program) sees them in order with other writers.
[[gnu::format(printf, 1, 2)]] inline void trace_out(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

[[gnu::format(printf, 1, 2)]] inline void trace_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

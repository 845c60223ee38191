// A headless OpenGL ES context (version 2 unless asked otherwise) on Mesa's surfaceless EGL
// platform, current on the creating thread for one scope. Thread-bound.
#pragma once

#include <cstdlib>

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

class EglContext
{
public:
    explicit EglContext(EGLint version = 2)
    {
        // Mesa's shader cache skips compiling a known source and leaves its log empty, which
        // would hide the compiler messages the tests look at.
        setenv("MESA_SHADER_CACHE_DISABLE", "1", 0);
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
            return;
        display_ =
            eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr))
            return;
        initialized_ = true;
        if (!eglBindAPI(EGL_OPENGL_ES_API))
            return;
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
        context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (context_ != EGL_NO_CONTEXT)
            current_ = eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
    }
    ~EglContext()
    {
        if (current_)
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_ != EGL_NO_CONTEXT)
            eglDestroyContext(display_, context_);
        if (initialized_)
            eglTerminate(display_);
    }
    EglContext(const EglContext &) = delete;
    EglContext &operator=(const EglContext &) = delete;

    bool ok() const { return current_; }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    bool initialized_ = false;
    bool current_ = false;
};

// Mesa's software renderer is part of the test set-up: a missing context is a failure.
#define REQUIRE_GL(context) ASSERT_TRUE((context).ok()) << "no surfaceless OpenGL ES 2 context"

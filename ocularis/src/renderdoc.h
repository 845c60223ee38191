// The part of RenderDoc's in-application API (version 1.1.2) the camera program uses: frame
// captures around a draw, when the program runs under RenderDoc. The table's layout is RenderDoc's;
// the entries this program never calls are kept as plain pointers.
#pragma once

#include <cstdint>

constexpr int eRENDERDOC_API_Version_1_1_2 = 10102;

struct RENDERDOC_API_1_1_2 {
    void *unused_before_start[19]; // GetAPIVersion .. SetActiveWindow
    void (*StartFrameCapture)(void *device, void *window);
    uint32_t (*IsFrameCapturing)();
    uint32_t (*EndFrameCapture)(void *device, void *window);
    void *TriggerMultiFrameCapture;
};

typedef int (*pRENDERDOC_GetAPI)(int version, void **out_api_pointers);

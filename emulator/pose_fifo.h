// The pose the scene is seen from now, as a scripted user sets it through QUIREL_EMU_POSE_FIFO.
#pragma once

#include <cstdint>

#include "scene.h"

namespace emu {

struct LivePose {
    Pose pose;
    uint64_t changes = 0; // lines applied so far
};

// The scene's default pose with every good line of the FIFO applied. The first call starts a
// reader thread on the FIFO (opened once, never waiting for a writer); frames never wait on it.
// A bad line is reported on standard error and changes nothing. Thread-safe.
LivePose live_pose();

} // namespace emu

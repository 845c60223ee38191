// The photo button's state, on the main thread: free, a burst being taken (within a bound),
// the burst being developed, or done (one photo per run). A failure at any step frees it again,
// so that the user can always retake the photo.
#pragma once

enum class OCShutter { free, capturing, developing, done };

// How long a burst may take from the request until its frames are written.
constexpr unsigned OC_BURST_BOUND_SECONDS = 20;

OCShutter oc_shutter_state();
// Takes a free shutter for a photo and starts the burst's bound; `on_timeout` then runs on the
// main thread unless the burst was written in time. False when the shutter was not free.
bool oc_shutter_take(void (*on_timeout)());
// The burst is written and is being developed: the bound no longer applies. False when no burst
// was being taken (a late report of one already given up).
bool oc_shutter_developing();
// The photo was delivered: the shutter stays taken for the rest of the run. False when no photo
// was under way.
bool oc_shutter_done();
// The photo failed: the shutter is free again. False when no photo was under way.
bool oc_shutter_fail();

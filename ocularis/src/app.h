// The camera program's shell: the GTK application, its actions, and the entry points through
// which the pipelines' outputs reach the main thread (the shell wires them into the pipelines'
// sinks). The oc_main_* calls may come from any thread; they post to the default main context
// (capture_completed and capture_developing are already on it).
#pragma once

struct oc_main_state;
struct OCProcessPipelineBuffer;
struct OCZBarScanResult;
typedef struct _GdkTexture GdkTexture;

void oc_main_update_state(const oc_main_state *state);
void oc_main_set_preview(OCProcessPipelineBuffer *buffer);
void oc_main_set_zbar_result(OCZBarScanResult *result);
// Takes the thumbnail (may be null); copies the file name. Main thread.
void oc_main_capture_completed(GdkTexture *thumb, const char *fname);
// The burst is written and its post-process step runs. Main thread.
void oc_main_capture_developing();
// The photo could not be taken (camera, burst or post-process step): "photo_failed" is sent and
// the shutter freed. Any thread; `why` is copied.
void oc_main_capture_failed(const char *why);

// The program's entry: socket, configuration, application. Returns the exit status.
int oc_main_run(int argc, char **argv);

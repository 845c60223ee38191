// The process pipeline on its own thread, its sink replaced by recorders.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "camera_config.h"
#include "process_pipeline.h"
#include "zbar_pipeline.h"

namespace {

std::atomic<int> releases{0};
std::atomic<int> main_states{0};

OCProcessPipelineSink recording_sink()
{
    OCProcessPipelineSink sink{};
    sink.update_state = [](void *, const oc_main_state *) { main_states++; };
    sink.set_preview = [](void *, OCProcessPipelineBuffer *) {};
    sink.capture_developing = [](void *) {};
    sink.capture_completed = [](void *, GdkTexture *, const char *) {};
    sink.capture_failed = [](void *, const char *) {};
    sink.release_buffer = [](void *, uint32_t) { releases++; };
    sink.barcodes.set_result = [](void *, OCZBarScanResult *result) {
        oc_zbar_scan_result_free(result);
    };
    return sink;
}

// The pipeline looks for its post-process script relative to the working directory at start.
class ProcessPipelineFrames : public testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = testing::TempDir() + "process-frames-" + std::to_string(getpid());
        std::filesystem::create_directories(dir_ + "/data");
        std::ofstream(dir_ + "/data/postprocess.sh") << "#!/bin/sh\n";
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        const OCProcessPipelineSink sink = recording_sink();
        oc_process_pipeline_start(&sink);
    }
    void TearDown() override
    {
        oc_process_pipeline_stop();
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::filesystem::path old_;
};

// A frame that is not 8-bit Bayer (a YUV preview mode) is copied, given back and previewed as far
// as possible, but never handed to the barcode reader, which only reads Bayer frames.
TEST_F(ProcessPipelineFrames, FramesOfEveryFormatAreGivenBackWithoutAbortingTheScanner)
{
    const OCPixelFormat formats[] = {OC_PIXEL_FMT_UYVY, OC_PIXEL_FMT_YUYV, OC_PIXEL_FMT_BGGR10P,
                                     OC_PIXEL_FMT_BGGR8};
    oc_camera_config camera{};
    camera.rotate = 0;
    const uint32_t width = 64, height = 48;
    // Lines padded by 16 bytes, as some drivers lay frames out.
    const uint32_t pitch = width * 2 + 16;
    std::vector<uint8_t> frame(pitch * height, 0x80);

    for (OCPixelFormat format : formats) {
        SCOPED_TRACE(format);
        const int released = releases, states = main_states;
        oc_process_pipeline_state state{};
        state.camera = &camera;
        state.mode = {format, {1, 30}, width, height};
        state.burst_length = 3;
        oc_process_pipeline_update_state(&state);
        oc_process_pipeline_sync();
        EXPECT_EQ(main_states, states + 1);

        const OCBuffer buffer = {7, frame.data(), -1, pitch};
        oc_process_pipeline_process_image(buffer);
        oc_process_pipeline_sync();
        oc_zbar_pipeline_sync();
        EXPECT_EQ(releases, released + 1);
    }
}

} // namespace

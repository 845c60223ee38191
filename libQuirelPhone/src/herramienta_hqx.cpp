// The magnifier's file-to-file enlargement, and page flattening.
#include <ctime>
#include <memory>
#include <new>

#include <allheaders.h>

#include "herramienta.h"
#include "hqx/HQ2x.h"
#include "support/lept_ptr.h"
#include "support/paths.h"
#include "support/trace.h"

// Doubles an image file's size with the hq2x filter, and separately flattens a curved page with
// Leptonica's dewarping. The enlargement runs load, filter and save in turn, returning 1 as soon
// as loading, allocation or saving fails and 0 otherwise. The flattening builds a one-page model
// from the text lines and applies it, tracing failures instead of stopping.
int Herramienta::resize_hqx(const std::string &path)
{
    constexpr uint32_t factor = 2;
    uint32_t *loaded = nullptr;
    uint16_t width = 0, height = 0;
    const int ret = loadBitmap(path.c_str(), loaded, width, height);
    // Takes ownership before `ret` is tested, so the early return also frees whatever was loaded.
    std::unique_ptr<uint32_t[]> image{loaded};
    if (ret != 0) {
        trace_out("ret:%d\n", ret);
        return 1;
    }
    trace_out("Resizing '%s' [%ux%u] by %ux\n", path.c_str(), static_cast<unsigned>(width),
              static_cast<unsigned>(height), factor);

    const std::clock_t start = std::clock();
    // Starting from size_t keeps the product out of int arithmetic: 100x50 gives 2 * 2 * 100 * 50
    // = 20000 words.
    const size_t out_words = size_t{factor} * factor * width * height;
    std::unique_ptr<uint32_t[]> output{new (std::nothrow) uint32_t[out_words]()};
    if (!output)
        return 1;
    auto hq = std::make_unique<HQ2x>();
    hq->resize(image.get(), width, height, output.get(), 64, 7, 6, 80, false, false);
    hq.reset();
    trace_out("Processing time: %ld ms\n", static_cast<long>((std::clock() - start) / 1000));

    const std::string out_path = quirel::rooted(PATH_HQX_OUT);
    if (saveBitmap(output.get(), factor * width, factor * height, out_path.c_str()) != 0)
        return 1;
    return 0;
}

PIX *Herramienta::dewarp(PIX *pixs)
{
    PixPtr pixb{pixCopy(nullptr, pixs)};
    DewarpaPtr dewa{dewarpaCreate(1, 0, 1, 5, -1)};
    dewarpaUseBothArrays(dewa.get(), 1);
    // Default limits, but no minimum curvature difference between the lines: a page bent the
    // same way from top to bottom still gets its model rather than none.
    dewarpaSetCurvatures(dewa.get(), -1, 0, -1, -1, -1, -1);

    // Page number 0 is the key the status and apply calls below look the model up by.
    L_DEWARP *dew = dewarpCreate(pixb.get(), 0);
    if (dew != nullptr) {
        dewarpaInsertDewarp(dewa.get(), dew); // the array owns the model now
        dewarpBuildPageModel(dew, nullptr);
    }
    l_int32 vsuccess = 0;
    dewarpaModelStatus(dewa.get(), 0, &vsuccess, nullptr);
    if (vsuccess == 0)
        trace_out("Failure to build model for vertical disparity\n");

    // Starts null, so a failure that sets nothing returns null; otherwise the caller owns the
    // result.
    PIX *pixd = nullptr;
    if (dewarpaApplyDisparity(dewa.get(), 0, pixb.get(), 200, 0, 0, &pixd, nullptr) != 0)
        trace_out("Invalid model; failure to apply disparity\n");
    return pixd;
}

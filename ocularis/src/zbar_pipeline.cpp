/*
 * Frames offered to oc_zbar_pipeline_process_image are posted to the pipeline, where
 * process_image_cb makes a grey picture, scans it and hands the sink a result or null. One static
 * state holds the sink, the pipeline, the scanner and two counters, so there is one run at a time
 * and it must be started before a frame is offered. A frame is admitted only when the counters are
 * equal, so frames are dropped rather than queued up. The reference passed in with a frame is
 * given back on the drop or at the end of the scan.
 */
#include "zbar_pipeline.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include <glib.h>
#include <zbar.h>

#include "pipeline.h"

namespace {

struct ZBarState {
    OCZBarPipelineSink sink;
    OCPipeline *pipeline;
    zbar::zbar_image_scanner_t *scanner;
    // Written on one thread each and read on the other: a stale read only lets one frame more
    // in or drops one.
    std::atomic<int32_t> frames_received;
    std::atomic<int32_t> frames_processed;
};
ZBarState state{};

// Symbologies whose own points may serve as the corners; process_symbol puts a box around the
// points of the others.
bool is_3d_code(zbar::zbar_symbol_type_t type)
{
    switch (type) {
    case zbar::ZBAR_COMPOSITE:
    case zbar::ZBAR_PDF417:
    case zbar::ZBAR_QRCODE:
    case zbar::ZBAR_SQCODE:
        return true;
    default:
        return false;
    }
}

// The symbol's location points; a composite (an EAN with its price add-on, as on the back of
// every book) has none of its own, so its components' points stand for it.
void collect_points(const zbar::zbar_symbol_t *symbol, GArray *xs, GArray *ys)
{
    const unsigned n = zbar::zbar_symbol_get_loc_size(symbol);
    for (unsigned i = 0; i < n; ++i) {
        const int x = zbar::zbar_symbol_get_loc_x(symbol, i);
        const int y = zbar::zbar_symbol_get_loc_y(symbol, i);
        g_array_append_val(xs, x);
        g_array_append_val(ys, y);
    }
    // Components are asked only when the symbol has no points of its own, so the two sets never
    // mix.
    if (n > 0)
        return;
    const zbar::zbar_symbol_set_t *components = zbar::zbar_symbol_get_components(symbol);
    if (components == nullptr)
        return;
    for (const zbar::zbar_symbol_t *c = zbar::zbar_symbol_set_first_symbol(components);
         c != nullptr; c = zbar::zbar_symbol_next(c))
        collect_points(c, xs, ys);
}

// Fills `code` from `symbol`; false (nothing filled) for a symbol without any location.
bool process_symbol(const OCZBarImage *image, int width, int height,
                    const zbar::zbar_symbol_t *symbol, OCZBarCode *code)
{
    // ZBar's points lie in the unturned picture, but oc_zbar_map_coords wants the size after the
    // turn: a 640x360 scan at 90 degrees is mapped with width 360 and height 640.
    if (image->rotation == 90 || image->rotation == 270)
        std::swap(width, height);

    g_autoptr(GArray) xs = g_array_new(FALSE, FALSE, sizeof(int));
    g_autoptr(GArray) ys = g_array_new(FALSE, FALSE, sizeof(int));
    collect_points(symbol, xs, ys);
    const unsigned n = xs->len;
    if (n == 0)
        return false;

    const zbar::zbar_symbol_type_t type = zbar::zbar_symbol_get_type(symbol);
    // Only exactly four points fit the four corners of the result; any other count falls back to
    // the box.
    if (is_3d_code(type) && n == 4) {
        for (unsigned i = 0; i < 4; ++i) {
            code->bounds_x[i] = g_array_index(xs, int, i);
            code->bounds_y[i] = g_array_index(ys, int, i);
        }
    } else {
        // The start values lose to the first point, and n is above zero here. Points (10,5) and
        // (30,8) give the corners (10,5), (30,5), (30,8), (10,8).
        int min_x = INT_MAX, min_y = INT_MAX, max_x = INT_MIN, max_y = INT_MIN;
        for (unsigned i = 0; i < n; ++i) {
            min_x = std::min(min_x, g_array_index(xs, int, i));
            max_x = std::max(max_x, g_array_index(xs, int, i));
            min_y = std::min(min_y, g_array_index(ys, int, i));
            max_y = std::max(max_y, g_array_index(ys, int, i));
        }
        code->bounds_x[0] = min_x;
        code->bounds_y[0] = min_y;
        code->bounds_x[1] = max_x;
        code->bounds_y[1] = min_y;
        code->bounds_x[2] = max_x;
        code->bounds_y[2] = max_y;
        code->bounds_x[3] = min_x;
        code->bounds_y[3] = max_y;
    }
    // Mapping comes last because the box is built in scan coordinates; after a turn or mirroring,
    // corner 0 need not be the top-left one.
    for (int i = 0; i < 4; ++i)
        oc_zbar_map_coords(&code->bounds_x[i], &code->bounds_y[i], width, height, image->rotation,
                           image->mirrored);

    const unsigned length = zbar::zbar_symbol_get_data_length(symbol);
    // Copied because ZBar's data goes away with its image while the result lives on in the sink;
    // the extra byte holds the terminator.
    code->data = static_cast<char *>(g_malloc(length + 1));
    memcpy(code->data, zbar::zbar_symbol_get_data(symbol), length);
    code->data[length] = '\0';
    code->type = zbar::zbar_get_symbol_name(type);
    return true;
}

void setup_cb(OCPipeline *, const void *)
{
    state.scanner = zbar::zbar_image_scanner_create();
    // ZBAR_NONE applies the setting to all symbologies at once.
    zbar::zbar_image_scanner_set_config(state.scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
}

void process_image_cb(OCPipeline *pipeline, const void *data)
{
    g_assert(g_main_context_is_owner(pipeline->main_context));
    // The pipeline passes the address of the posted value, and that value is itself an image
    // pointer, hence the double indirection.
    OCZBarImage *image = *static_cast<OCZBarImage *const *>(data);

    // These formats have one byte per sample, which the row arithmetic below relies on.
    g_assert(
        image->pixel_format == OC_PIXEL_FMT_BGGR8 || image->pixel_format == OC_PIXEL_FMT_GBRG8 ||
        image->pixel_format == OC_PIXEL_FMT_GRBG8 || image->pixel_format == OC_PIXEL_FMT_RGGB8);

    // The top-left sample of every 2x2 cell: a grey picture at half size.
    const int width = image->width / 2, height = image->height / 2;
    // The extra byte keeps the request above zero, for which g_malloc would return null.
    auto *grey = static_cast<uint8_t *>(g_malloc(size_t(width) * height + 1));
    size_t i = 0;
    for (int y = 0; y < height; ++y) {
        // Rows follow each other without padding. In a 1280 wide frame, grey pixel (3,2) is sample
        // (6,4), at offset 4 * 1280 + 6 = 5126.
        const uint8_t *row = image->data + size_t(2 * y) * image->width;
        for (int x = 0; x < width; ++x)
            grey[i++] = row[2 * x];
    }

    zbar::zbar_image_t *zimage = zbar::zbar_image_create();
    zbar::zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(zimage, width, height);
    // Without a cleanup handler ZBar leaves the buffer to this function, which must keep it until
    // the image is destroyed.
    zbar::zbar_image_set_data(zimage, grey, size_t(width) * height, nullptr);
    const int res = zbar::zbar_scan_image(state.scanner, zimage);
    g_assert(res >= 0);

    if (res == 0) {
        state.sink.set_result(state.sink.user_data, nullptr);
    } else {
        // Zeroed, so size starts at 0; it stays 0 if no symbol has a location, and the sink then
        // gets an empty result instead of null.
        auto *result = g_new0(OCZBarScanResult, 1);
        // Walk the list to its end: its length need not match the count ZBar returned.
        for (const zbar::zbar_symbol_t *symbol = zbar::zbar_image_first_symbol(zimage);
             symbol != nullptr && result->size < OC_ZBAR_MAX_CODES;
             symbol = zbar::zbar_symbol_next(symbol)) {
            // A refused symbol does not advance size, so the next one reuses its slot.
            if (process_symbol(image, width, height, symbol, &result->codes[result->size]))
                ++result->size;
        }
        state.sink.set_result(state.sink.user_data, result);
    }

    zbar::zbar_image_destroy(zimage);
    g_free(grey);
    oc_zbar_image_unref(image);
    // Counted last: until then new frames are turned away, so the next one is admitted only after
    // this one is wholly dealt with.
    state.frames_processed.fetch_add(1);
}

} // namespace

void oc_zbar_pipeline_start(const OCZBarPipelineSink *sink)
{
    // Set before the pipeline exists, so that no callback can run without a sink.
    state.sink = *sink;
    state.pipeline = oc_pipeline_new();
    oc_pipeline_invoke(state.pipeline, setup_cb, nullptr, 0);
}

void oc_zbar_pipeline_stop()
{
    // The pipeline goes first because its callbacks use the scanner.
    oc_pipeline_free(state.pipeline);
    state.pipeline = nullptr;
    if (state.scanner != nullptr)
        zbar::zbar_image_scanner_destroy(state.scanner);
    state.scanner = nullptr;
    // Both return to the same value; a frame admitted but never scanned would otherwise leave them
    // unequal and shut out every frame of the next run.
    state.frames_received = 0;
    state.frames_processed = 0;
}

void oc_zbar_pipeline_sync()
{
    oc_pipeline_sync(state.pipeline);
}

OCZBarImage *oc_zbar_image_new(uint8_t *data, OCPixelFormat pixel_format, int32_t width,
                               int32_t height, int32_t rotation, bool mirrored)
{
    auto *image = g_new(OCZBarImage, 1);
    image->data = data;
    image->pixel_format = pixel_format;
    image->width = width;
    image->height = height;
    image->rotation = rotation;
    image->mirrored = mirrored;
    image->ref_count = 1;
    return image;
}

OCZBarImage *oc_zbar_image_ref(OCZBarImage *image)
{
    std::atomic_ref<int32_t>(image->ref_count).fetch_add(1, std::memory_order_acq_rel);
    return image;
}

void oc_zbar_image_unref(OCZBarImage *image)
{
    // fetch_add returns the count before the change, so 1 means this was the last reference. The
    // acquire-release order makes the other holders' accesses complete before the memory is freed.
    if (std::atomic_ref<int32_t>(image->ref_count).fetch_add(-1, std::memory_order_acq_rel) == 1) {
        g_free(image->data);
        g_free(image);
    }
}

void oc_zbar_pipeline_process_image(OCZBarImage *image)
{
    // A scan still queued or running: this frame is not needed.
    if (state.frames_received != state.frames_processed) {
        oc_zbar_image_unref(image);
        return;
    }
    // Counted before posting, so that frames_processed never runs ahead. The check above and this
    // step are not one atomic operation, which is enough while a single thread offers frames.
    state.frames_received.fetch_add(1);
    oc_pipeline_invoke_value(state.pipeline, process_image_cb, image);
}

void oc_zbar_scan_result_free(OCZBarScanResult *result)
{
    if (result == nullptr)
        return;
    // Only the data strings are freed; the type names belong to ZBar.
    for (uint8_t i = 0; i < result->size; ++i)
        g_free(result->codes[i].data);
    g_free(result);
}

void oc_zbar_map_coords(int32_t *x, int32_t *y, int32_t width, int32_t height, int32_t rotation,
                        bool mirrored)
{
    // Both results need both old coordinates, so nothing is written back until the end. Any
    // rotation other than 0, 90 or 270 is handled as 180. At 90 degrees with a turned size of
    // 360x640, (0,0) becomes (0,639).
    int32_t x_r, y_r;
    if (rotation == 0) {
        x_r = *x;
        y_r = *y;
    } else if (rotation == 90) {
        x_r = *y;
        y_r = height - *x - 1;
    } else if (rotation == 270) {
        x_r = width - *y - 1;
        y_r = *x;
    } else {
        x_r = width - *x - 1;
        y_r = height - *y - 1;
    }
    // Mirroring acts on the turned point: with width 360, x 0 becomes 359.
    if (mirrored)
        x_r = width - x_r - 1;
    *x = x_r;
    *y = y_r;
}

// Prints the magnifier's throughput on a 1000 x 1000 photo-like bitmap: the hq2x pass alone and
// the whole file-to-file enlargement the session runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "herramienta.h"
#include "hqx/HQ2x.h"

namespace {

constexpr uint32_t kSide = 1000;
constexpr int kRuns = 5;

// Sky and ground gradients, flat shapes with hard edges, and some sensor-like noise: a mix of
// the flat areas and edges the magnifier meets in a photographed page.
std::vector<uint32_t> photo_like()
{
    std::vector<uint32_t> image(kSide * kSide);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (uint32_t y = 0; y < kSide; y++) {
        for (uint32_t x = 0; x < kSide; x++) {
            int r = 90 + static_cast<int>(y * 120 / kSide), g = 140,
                b = 230 - static_cast<int>(y / 8);
            if ((x / 40 + y / 25) % 7 == 0)
                r = g = b = 20; // letter-like strokes
            else if ((x - 500) * (x - 500) + (y - 300) * (y - 300) < 150 * 150)
                r = 250, g = 210, b = 40;
            r = std::clamp(r + noise(rng), 0, 255);
            g = std::clamp(g + noise(rng), 0, 255);
            b = std::clamp(b + noise(rng), 0, 255);
            image[y * kSide + x] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    }
    return image;
}

double best_of(const std::vector<double> &seconds)
{
    return *std::min_element(seconds.begin(), seconds.end());
}

} // namespace

int main()
{
    const double mpixels = kSide * kSide / 1e6;
    const std::vector<uint32_t> image = photo_like();
    std::vector<uint32_t> output(4 * image.size());
    HQ2x hq;

    std::vector<double> pass;
    for (int i = 0; i < kRuns; i++) {
        const auto start = std::chrono::steady_clock::now();
        hq.resize(image.data(), kSide, kSide, output.data(), 64, 7, 6, 80, false, false);
        pass.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // The file-to-file path writes its fixed output under a private root.
    char root[] = "/tmp/bench-hq2x-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    std::filesystem::create_directories(std::string(root) + "/tmp");
    setenv("QUIREL_ROOT", root, 1);
    const std::string input = std::string(root) + "/input.bmp";
    if (Herramienta::saveBitmap(image.data(), kSide, kSide, input.c_str()) != 0)
        return 1;
    std::vector<double> whole;
    {
        // Its trace lines would bury the figures.
        std::fflush(stdout);
        const int saved = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        Herramienta tool;
        for (int i = 0; i < kRuns; i++) {
            const auto start = std::chrono::steady_clock::now();
            if (tool.resize_hqx(input) != 0)
                return 1;
            whole.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(null_fd);
    }
    std::filesystem::remove_all(root);

    std::printf("hq2x %ux%u, best of %d runs\n", kSide, kSide, kRuns);
    std::printf("  magnify only:      %7.1f ms  %6.2f Mpixel/s\n", best_of(pass) * 1e3,
                mpixels / best_of(pass));
    std::printf("  load+magnify+save: %7.1f ms  %6.2f Mpixel/s\n", best_of(whole) * 1e3,
                mpixels / best_of(whole));
    return 0;
}

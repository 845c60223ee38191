// The per-device camera configuration: the table of cameras read at start from the INI file that
// matches the device tree. Loaded once on the main thread; read-only (and thread-safe) after.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera.h"

constexpr int NUM_CAMERAS = 5;
constexpr int NUM_LINKS = 10;

struct oc_media_link_config {
    char source_name[100];
    char target_name[100];
    int32_t source_port;
    int32_t target_port;
};

struct oc_camera_config {
    size_t index;
    char cfg_name[100];
    char dev_name[260];
    char media_dev_name[260];

    OCCameraMode capture_mode;
    OCCameraMode preview_mode;
    int32_t rotate;
    bool mirrored;

    oc_media_link_config media_links[NUM_LINKS];
    int32_t num_media_links;

    float colormatrix[9];
    float forwardmatrix[9];
    float previewmatrix[9];
    int32_t blacklevel;
    int32_t whitelevel;

    float focallength;
    float cropfactor;
    double fnumber;
    int32_t iso_min;
    int32_t iso_max;
};

// Where the configuration is looked for; oc_load_config uses the system's own places.
struct oc_config_locations {
    const char *compatible; // device-tree compatible list
    const char *share_dir;  // installed data, "<share_dir>/ocularis/config/<device>.ini"
    const char *fallback;   // the file used when no device file exists
    // The distribution's installed data, searched after share_dir (null: none).
    const char *distro_share_dir = nullptr;
};

bool oc_load_config();
bool oc_load_config_from(const oc_config_locations *locations);
// Reads one given file (no search); used by the search above and by tests.
bool oc_load_config_file(const char *path);

const oc_camera_config *oc_get_camera_config(size_t index);
const char *oc_get_device_make();
const char *oc_get_device_model();

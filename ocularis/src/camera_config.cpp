/*
 * Reads an INI file into one static table of cameras plus the device's make and model, and hands
 * out pointers into it. A load picks a path, clears the table, then lets the INI library pull
 * lines through a reader callback and push key by key into a handler, which finds or creates the
 * camera named by the section. A bad value or unknown key ends the process, while a missing,
 * overlong or malformed file makes the load return false. Preview matrices come last, once both
 * factors are read. The getters take no lock, so loading must be over before other threads read.
 */
#include "camera_config.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include <glib.h>
#include <ini.h>

#include "matrix.h"
#include "support/trace.h"

namespace {

// Filled by position in the struct's field order, so the fallback file stands third although the
// search tries it last.
constexpr oc_config_locations system_locations = {
    "/proc/device-tree/compatible",
    "/usr/local/share",
    "/etc/ocularis.ini",
    // A packaged program's files: a device's own file in /usr/local still wins.
    "/usr/share",
};

// The INI library is built with a fixed line buffer and section-name buffer; anything longer
// would be cut silently, so such lines are refused before they reach it.
constexpr int ini_section_max = 50;

// Only the first `num_cameras` slots hold cameras; the rest stay zeroed. The two strings are GLib
// allocations owned by this struct, and null means that the key has not been read.
struct ConfigState {
    std::array<oc_camera_config, NUM_CAMERAS> cameras;
    size_t num_cameras;
    char *exif_make;
    char *exif_model;
};
ConfigState config{};

// Ends the process with status 1, so the parsing helpers need no error result and their callers
// can use what they return without a check.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    std::exit(1);
}

void reset_config()
{
    // The struct has no destructor, so the strings must be freed before the assignment overwrites
    // their pointers. g_free accepts null, which makes the first reset work too.
    g_free(config.exif_make);
    g_free(config.exif_model);
    config = ConfigState{};
}

// Copies `value` into a fixed field, or ends the program when it does not fit.
template <size_t N>
void copy_name(char (&field)[N], const char *value, const char *key, const char *section)
{
    // N comes from the array itself and the terminator needs one byte: a 100-byte field takes at
    // most 99 characters.
    if (strlen(value) >= N)
        fail("Value of '%s' in [%s] is longer than %zu bytes\n", key, section, N - 1);
    memcpy(field, value, strlen(value) + 1);
}

// A base-10 integer in [min, INT32_MAX], the whole value and nothing else.
int32_t parse_int(const char *value, int64_t min, const char *key, const char *section)
{
    // std::from_chars does not accept a leading plus sign, so one is dropped here to let "+90"
    // read as 90.
    std::string_view text(value);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A number too big for 64 bits still has all its digits consumed, so it passes this test and
    // is reported as out of range below. "12px" stops at the "p" and is refused here.
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
        fail("Value '%s' of '%s' in [%s] is not a whole number\n", value, key, section);
    if (ec == std::errc::result_out_of_range || number > INT32_MAX || number < min)
        fail("Value '%s' of '%s' in [%s] is out of range\n", value, key, section);
    return static_cast<int32_t>(number);
}

// Accepts a finite number that fills the whole value. errno is cleared first because strtod sets
// it on overflow but does not reset it on success.
double parse_double(const char *value, const char *key, const char *section)
{
    char *end = nullptr;
    errno = 0;
    const double number = std::strtod(value, &end);
    if (end == value || *end != '\0' || errno == ERANGE || !std::isfinite(number))
        fail("Value '%s' of '%s' in [%s] is not a number\n", value, key, section);
    return number;
}

// Accepts a fraction and drops it, so "100.7" gives 100. The range is checked on the double before
// the cast, since converting a value that does not fit an int32_t is undefined behaviour.
int32_t parse_iso(const char *value, const char *key, const char *section)
{
    const double number = std::trunc(parse_double(value, key, section));
    if (number > INT32_MAX || number < INT32_MIN)
        fail("Value '%s' of '%s' in [%s] is out of range\n", value, key, section);
    return static_cast<int32_t>(number);
}

// Nine floats in the order written. The `%f` conversions skip leading blanks, so a space after a
// comma is accepted, but one before a comma is not.
void parse_matrix(const char *value, float out[9], const char *key, const char *section)
{
    // `%n` stores how many characters were consumed and is not counted in the result. It is
    // reached only after the ninth number, so `end` stays -1 for a short list, and text left after
    // the ninth number shows up at value[end].
    int end = -1;
    const int n = sscanf(value, "%f,%f,%f,%f,%f,%f,%f,%f,%f%n", &out[0], &out[1], &out[2], &out[3],
                         &out[4], &out[5], &out[6], &out[7], &out[8], &end);
    if (n != 9 || end < 0 || value[end] != '\0')
        fail("Value of '%s' in [%s] is not nine numbers separated by commas\n", key, section);
}

// The result is a view into the caller's text, not a copy, so it must not outlive that text.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && g_ascii_isspace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && g_ascii_isspace(s.back()))
        s.remove_suffix(1);
    return s;
}

// "name:port" into a fixed name field and a port; false when it is not of that shape.
template <size_t N> bool parse_link_end(std::string_view text, char (&name)[N], int32_t *port)
{
    // The last colon splits the text, so a name may hold colons itself: "a:b:2" gives name "a:b"
    // and port 2.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name_part = trim(text.substr(0, colon));
    const std::string_view port_part = trim(text.substr(colon + 1));
    if (name_part.empty() || name_part.size() >= N || port_part.empty())
        return false;
    int64_t number = 0;
    auto [end, ec] = std::from_chars(port_part.data(), port_part.data() + port_part.size(), number);
    // Both outputs are written only after every check has passed, so a false return leaves them
    // untouched.
    if (ec != std::errc() || end != port_part.data() + port_part.size() || number < 0 ||
        number > INT32_MAX)
        return false;
    // A view carries no terminator, so it is added by hand. The size check above kept a byte free
    // for it.
    memcpy(name, name_part.data(), name_part.size());
    name[name_part.size()] = '\0';
    *port = static_cast<int32_t>(number);
    return true;
}

// A list "src:port->dst:port,..." appended to the camera's links; the first ten are kept.
void parse_media_links(oc_camera_config *cc, const char *value, const char *section)
{
    std::string_view rest(value);
    // A trailing comma leaves `rest` empty and ends the loop quietly, but an empty item between
    // two commas has no arrow and ends the program.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

        oc_media_link_config link{};
        const size_t arrow = item.find("->");
        if (arrow == std::string_view::npos ||
            !parse_link_end(item.substr(0, arrow), link.source_name, &link.source_port) ||
            !parse_link_end(item.substr(arrow + 2), link.target_name, &link.target_port)) {
            const std::string shown(item);
            fail("Invalid media link '%s' in [%s]\n", shown.c_str(), section);
        }
        // Links past the limit are still parsed, so a malformed eleventh one is fatal while a
        // well-formed one is dropped.
        if (cc->num_media_links < NUM_LINKS)
            cc->media_links[cc->num_media_links++] = link;
    }
}

// Called for each key outside [device], so the first key of a section creates its camera and later
// keys find it by name. Two sections with the same name therefore fill one camera, and cameras are
// numbered in order of first appearance.
oc_camera_config *find_or_add_camera(const char *section)
{
    for (size_t i = 0; i < config.num_cameras; ++i) {
        if (strcmp(config.cameras[i].cfg_name, section) == 0)
            return &config.cameras[i];
    }
    if (config.num_cameras == NUM_CAMERAS)
        fail("More cameras defined than NUM_CAMERAS\n");
    trace_out("Adding camera %s from config\n", section);
    oc_camera_config *cc = &config.cameras[config.num_cameras];
    cc->index = config.num_cameras;
    copy_name(cc->cfg_name, section, "section name", section);
    // Counted only after the name is in place, so the search loop above compares only slots with a
    // complete name.
    ++config.num_cameras;
    return cc;
}

// `suffix` is the key without its "capture-" or "preview-" prefix and selects the field; `name` is
// the full key and serves the messages.
void set_mode_key(OCCameraMode *mode, const char *suffix, const char *name, const char *value,
                  const char *section)
{
    if (strcmp(suffix, "width") == 0) {
        mode->width = parse_int(value, 0, name, section);
    } else if (strcmp(suffix, "height") == 0) {
        mode->height = parse_int(value, 0, name, section);
    } else if (strcmp(suffix, "rate") == 0) {
        // The file gives frames per second but the mode stores the time per frame: a rate of 30
        // becomes 1/30.
        mode->frame_interval.numerator = 1;
        mode->frame_interval.denominator = parse_int(value, 0, name, section);
    } else if (strcmp(suffix, "fmt") == 0) {
        mode->pixel_format = oc_pixel_format_from_str(value);
        if (mode->pixel_format == OC_PIXEL_FMT_UNSUPPORTED)
            fail("Unsupported pixelformat %s\n", value);
    } else {
        fail("Unknown key '%s' in [%s]\n", name, section);
    }
}

// The INI library calls this once per key and value. A nonzero return means accepted; no path
// returns 0, because rejected input ends the process in fail().
int config_ini_handler(void * /*user*/, const char *section, const char *name, const char *value)
{
    if (strcmp(section, "device") == 0) {
        char **field = nullptr;
        if (strcmp(name, "make") == 0)
            field = &config.exif_make;
        else if (strcmp(name, "model") == 0)
            field = &config.exif_model;
        else
            fail("Unknown key '%s' in [device]\n", name);
        // A repeated key replaces the earlier string, so the last one in the file wins.
        g_free(*field);
        *field = g_strdup(value);
        return 1;
    }

    oc_camera_config *cc = find_or_add_camera(section);

    if (g_str_has_prefix(name, "capture-")) {
        set_mode_key(&cc->capture_mode, name + strlen("capture-"), name, value, section);
    } else if (g_str_has_prefix(name, "preview-")) {
        set_mode_key(&cc->preview_mode, name + strlen("preview-"), name, value, section);
    } else if (strcmp(name, "rotate") == 0) {
        // The rotation picks a row of a four-entry table: anything else would index outside it.
        const int32_t rotate = parse_int(value, INT32_MIN, name, section);
        if (rotate != 0 && rotate != 90 && rotate != 180 && rotate != 270)
            fail("Rotation %s in [%s] must be 0, 90, 180 or 270\n", value, section);
        cc->rotate = rotate;
    } else if (strcmp(name, "mirrored") == 0) {
        // Only the exact text "true" switches this on; other values, such as "yes" or "True",
        // count as false without an error.
        cc->mirrored = strcmp(value, "true") == 0;
    } else if (strcmp(name, "driver") == 0) {
        copy_name(cc->dev_name, value, name, section);
    } else if (strcmp(name, "media-driver") == 0) {
        copy_name(cc->media_dev_name, value, name, section);
    } else if (strcmp(name, "media-links") == 0) {
        parse_media_links(cc, value, section);
    } else if (strcmp(name, "colormatrix") == 0) {
        parse_matrix(value, cc->colormatrix, name, section);
    } else if (strcmp(name, "forwardmatrix") == 0) {
        parse_matrix(value, cc->forwardmatrix, name, section);
    } else if (strcmp(name, "whitelevel") == 0) {
        cc->whitelevel = parse_int(value, INT32_MIN, name, section);
    } else if (strcmp(name, "blacklevel") == 0) {
        cc->blacklevel = parse_int(value, INT32_MIN, name, section);
    } else if (strcmp(name, "focallength") == 0) {
        cc->focallength = static_cast<float>(parse_double(value, name, section));
    } else if (strcmp(name, "cropfactor") == 0) {
        cc->cropfactor = static_cast<float>(parse_double(value, name, section));
    } else if (strcmp(name, "fnumber") == 0) {
        cc->fnumber = parse_double(value, name, section);
    } else if (strcmp(name, "iso-min") == 0) {
        cc->iso_min = parse_iso(value, name, section);
    } else if (strcmp(name, "iso-max") == 0) {
        cc->iso_max = parse_iso(value, name, section);
    } else {
        fail("Unknown key '%s' in [%s]\n", name, section);
    }
    return 1;
}

// Feeds the parser one line at a time, refusing lines the parser would cut.
struct LineReader {
    // The caller opens and closes `file`. `buffer` and `capacity` belong to getline, which grows
    // the buffer as needed, so it must be released with free() when the parse is over.
    FILE *file;
    char *buffer;
    size_t capacity;
    int line;
    int too_long_line; // 0, or the line that was too long
    int max_line;
};

bool section_name_too_long(const char *line)
{
    // The byte order mark that may open a UTF-8 file would hide the bracket, so it is skipped, and
    // blanks on either side of it are trimmed.
    std::string_view text = trim(line);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    text = trim(text);
    if (!text.starts_with('['))
        return false;
    const size_t close = text.find(']');
    // The minus one takes off the opening bracket: in "[rear]" the closing one is at index 5,
    // giving 4. A line without a closing bracket is measured to its end.
    const size_t length = (close == std::string_view::npos ? text.size() : close) - 1;
    // The library's buffer includes the terminator, so 49 bytes pass and 50 are refused.
    return length >= static_cast<size_t>(ini_section_max);
}

// Stands in for fgets in the INI library: fills `str`, which has room for `num` bytes, and returns
// null to end the input. getline reads the whole line first, so its real length is known before
// anything is copied.
char *read_line_cb(char *str, int num, void *stream)
{
    auto *reader = static_cast<LineReader *>(stream);
    const ssize_t read = getline(&reader->buffer, &reader->capacity, reader->file);
    if (read < 0)
        return nullptr;
    ++reader->line;
    size_t length = static_cast<size_t>(read);
    // Line endings go before the length test, so neither "\n" nor "\r\n" counts towards the limit.
    while (length > 0 && (reader->buffer[length - 1] == '\n' || reader->buffer[length - 1] == '\r'))
        reader->buffer[--length] = '\0';
    if (length + 1 > static_cast<size_t>(num) || section_name_too_long(reader->buffer)) {
        // To the library this null looks like the end of the file, so the line number is kept as
        // the only sign that the parse was cut short.
        reader->too_long_line = reader->line;
        reader->max_line = num - 1;
        return nullptr; // ends the parse; the caller reports the line
    }
    memcpy(str, reader->buffer, length + 1);
    return str;
}

// Covers every slot, used or not. It has to run after the parse because the two matrices may come
// in either order in the file.
void calculate_matrices()
{
    for (oc_camera_config &cc : config.cameras)
        multiply_matrices(cc.colormatrix, cc.forwardmatrix, cc.previewmatrix);
}

// Tries the device's own files first, then the fallback, and writes `found` only on a hit. The
// "config/" and "etc/" paths are relative to the working directory.
bool find_config(const oc_config_locations *locations, std::string *found)
{
    auto exists = [found](const std::string &path) {
        if (access(path.c_str(), F_OK) != 0)
            return false;
        trace_out("Found config file at %s\n", path.c_str());
        *found = path;
        return true;
    };

    char device_name[512] = "";
    // Opened rather than probed with access(): the device tree is a virtual file that only
    // answers reads (and so can a test stand-in for it).
    FILE *compatible = fopen(locations->compatible, "re");
    if (compatible != nullptr) {
        // The device tree separates its entries with zero bytes, so using the buffer as a C string
        // takes just the first entry. An entry "acme,one" leads to "config/acme,one.ini".
        if (fgets(device_name, sizeof device_name, compatible) == nullptr)
            device_name[0] = '\0';
        fclose(compatible);
    }
    if (device_name[0] == '\0') {
        trace_out("Could not read device name from device tree\n");
    } else {
        const char *user_dir = g_get_user_config_dir();
        if (exists(std::string("config/") + device_name + ".ini") ||
            exists(std::string(user_dir) + "/ocularis/config/" + device_name + ".ini") ||
            exists(std::string("etc/ocularis/config/") + device_name + ".ini"))
            return true;
        for (const char *share : {locations->share_dir, locations->distro_share_dir}) {
            if (share == nullptr)
                continue;
            const std::string installed =
                std::string(share) + "/ocularis/config/" + device_name + ".ini";
            if (exists(installed))
                return true;
            trace_out("%s not found\n", installed.c_str());
        }
    }
    if (exists(locations->fallback))
        return true;
    trace_err("Could not find any config file\n");
    return false;
}

} // namespace

// Clears the table before opening the file, so pointers and strings from an earlier load must not
// be used afterwards. When it returns false after parsing began, the table may hold part of the
// file, so the result must be checked before the getters are used.
bool oc_load_config_file(const char *path)
{
    reset_config();

    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        trace_err("Config file not found\n");
        return false;
    }
    LineReader reader{file, nullptr, 0, 0, 0, 0};
    const int result = ini_parse_stream(read_line_cb, &reader, config_ini_handler, nullptr);
    free(reader.buffer);
    fclose(file);

    // Tested before `result`, which can be 0 here because the library saw an ordinary end of
    // input.
    if (reader.too_long_line != 0) {
        trace_err("Line %d of %s is too long (at most %d bytes, section names below %d)\n",
                  reader.too_long_line, path, reader.max_line, ini_section_max);
        return false;
    }
    if (result == -2) {
        trace_err("Could not allocate memory to parse config file\n");
        return false;
    }
    if (result != 0) {
        trace_err("Could not parse config file\n");
        return false;
    }
    // Every photo names its maker and model; a file without them cannot make a valid DNG.
    if (config.exif_make == nullptr || config.exif_model == nullptr) {
        trace_err("The [device] section of %s needs both make and model\n", path);
        return false;
    }
    calculate_matrices();
    return true;
}

bool oc_load_config_from(const oc_config_locations *locations)
{
    std::string path;
    if (!find_config(locations, &path)) {
        // Leaves an empty table, as a failed open does, instead of the cameras of an earlier load.
        reset_config();
        return false;
    }
    return oc_load_config_file(path.c_str());
}

bool oc_load_config()
{
    return oc_load_config_from(&system_locations);
}

// Returns null past the last camera, so a caller can count up from 0 until it gets null. The
// pointer refers to the static table and holds until the next load.
const oc_camera_config *oc_get_camera_config(size_t index)
{
    if (index >= config.num_cameras)
        return nullptr;
    return &config.cameras[index];
}

const char *oc_get_device_make()
{
    return config.exif_make;
}

const char *oc_get_device_model()
{
    return config.exif_model;
}

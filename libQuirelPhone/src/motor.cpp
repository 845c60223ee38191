#include "motor.h"

#include <stdexcept>

#include <tesseract/baseapi.h>

#include "support/paths.h"
#include "support/trace.h"

namespace {

constexpr char kFallo[] = FIXED_TEXT("Could not initialize tesseract.");

} // namespace

MotorPtr cargar_motor(const char *datos, const std::string &lan)
{
    auto motor = std::make_unique<tesseract::TessBaseAPI>();
    // A fixed place first, so that data a device installs there wins; then the distribution's.
    const std::string dir = quirel::tessdata_among({datos, quirel::paths::debian_tessdata}, lan);
    if (motor->Init(dir.c_str(), lan.c_str()) != 0)
        return nullptr;
    return motor;
}

void motor_no_iniciado()
{
    trace_err("%s\n", kFallo);
    // The module runs inside the user's interface program: the caller gets an exception.
    throw std::runtime_error(kFallo);
}

MotorPtr crear_motor(const char *datos, const std::string &lan)
{
    MotorPtr motor = cargar_motor(datos, lan);
    if (!motor)
        motor_no_iniciado();
    return motor;
}

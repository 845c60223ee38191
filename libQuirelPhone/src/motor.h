// Tesseract engines: the one place where the module starts one.
//
// Failure policy: an engine that cannot be started (a language without data, a data directory
// that is missing) prints "Could not initialize tesseract." on standard error and throws
// std::runtime_error with that text; the binding hands it to Python as RuntimeError, and the
// session stays usable with another language. The module never ends its host's process.
#pragma once

#include <memory>
#include <string>

namespace tesseract {
class TessBaseAPI;
}

using MotorPtr = std::unique_ptr<tesseract::TessBaseAPI>;

// An engine loaded for `lan` from the data directory `datos` (or Debian's, when only that one
// holds every language of `lan`), or null when it cannot be started. Reentrant: a page's engine
// loads on a thread of its own while the photo is prepared.
MotorPtr cargar_motor(const char *datos, const std::string &lan);

// The failure policy above, for a caller that loaded with cargar_motor.
[[noreturn]] void motor_no_iniciado();

// cargar_motor with the failure policy applied: never null.
MotorPtr crear_motor(const char *datos, const std::string &lan);

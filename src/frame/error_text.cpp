#include "frame/error_text.h"

#include <string.h>

namespace qarn {

std::string systemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r: gives either `buffer` or a static text of its own.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace qarn

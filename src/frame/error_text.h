// The system's text for an error number, for log lines that say why a call failed.
#pragma once

#include <string>

namespace qarn {

// strerror's text of `error` ("Connection refused"), safe on any thread.
std::string systemErrorText(int error);

}  // namespace qarn

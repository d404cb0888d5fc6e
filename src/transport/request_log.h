// What of a unit sent to a register may appear in a log line.
#pragma once

#include <cstdint>
#include <vector>

namespace qarn {

// The loggable copy of a unit sent to a register: a request frame (STX first) has its link
// password, bytes 1 to 4 (as far as present), shown as '*'. Every dump of request traffic goes
// through here, so whatever else a request must hide is hidden in this one place.
std::vector<uint8_t> requestForLog(const std::vector<uint8_t>& unit);

}  // namespace qarn

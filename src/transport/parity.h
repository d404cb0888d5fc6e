// Parity of a serial line, as the code the serial transport takes.
#pragma once

namespace qarn {

enum class Parity : int { None = 0, Even = 1, Odd = 2 };

}  // namespace qarn

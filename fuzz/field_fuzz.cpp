// The numeric converters of a frame field (hexTo through FrameField) and the register's date text.
// Their only allowed failure is std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frame/codecs.h"
#include "frame/frame_field.h"

namespace {

template <typename F>
void expectOnlyInvalidArgument(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qarn::FrameField field(text);
    expectOnlyInvalidArgument([&] { field.toU8(); });
    expectOnlyInvalidArgument([&] { field.toU16(); });
    expectOnlyInvalidArgument([&] { field.as<uint32_t>(); });
    field.toBytes();
    field.trimmed();
    const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    expectOnlyInvalidArgument([&] { qarn::formatKktDateTime(text.substr(0, cut), text.substr(cut)); });
    qarn::cp866ToUtf8(text);
    return 0;
}

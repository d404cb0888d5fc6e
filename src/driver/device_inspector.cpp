// Device exchange inspector: turns every accepted exchange of a framed request into
// bookkeeping and device events. Minimal for now: inspects nothing; the cashier the inspector
// remembers is kept here.
#include "driver/device.h"

namespace qarn {

void Device::processExchange(const Bytes&, const Bytes&) {}

std::string Device::getOperatorName() const {
    return operatorName;
}
void Device::setOperatorName(const std::string& value) {
    operatorName = value;
}
std::string Device::getOperatorVatin() const {
    return operatorVatin;
}
void Device::setOperatorVatin(const std::string& value) {
    operatorVatin = value;
}

}  // namespace qarn

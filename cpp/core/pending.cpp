// Temporary definitions until the drawing and amplitude encoding land.
#include "core/circuit.hpp"
#include "core/encode.hpp"

namespace vx {
std::string draw(const Circuit& c, int) { return "<circuit of " + std::to_string(c.ops.size()) + " ops>"; }
Circuit amplitude_encode(const std::vector<int>&, const std::vector<cplx>&) {
    throw ValueError("amplitude encoding is not available yet");
}
}  // namespace vx

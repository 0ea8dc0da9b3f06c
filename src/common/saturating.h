// Counts that stop at the largest value instead of wrapping: path counts
// and depths of graphs whose paths outnumber any integer.
#pragma once
#include <cstdint>

namespace veldra {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

}  // namespace veldra

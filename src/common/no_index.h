// The one sentinel for 32-bit positions: in a table's index it marks a free
// slot, in a list of entries no entry (no parent, no index yet).
#pragma once
#include <cstdint>

namespace veldra {

inline constexpr std::uint32_t kNoIndex = UINT32_MAX;

}  // namespace veldra

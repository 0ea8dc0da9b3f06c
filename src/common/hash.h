// The one hash mixing used by every table keyed by stack values or node
// identities: state = (state + word) * K, finished by a rotation. No seed,
// so table layouts (and thus result orders) repeat from run to run.
#pragma once
#include <cstdint>

namespace veldra {

inline constexpr std::uint64_t kHashMultiplier = 0xf1357aea2e62a9c5ULL;

struct HashMixer {
    std::uint64_t state = 0;
    void write(std::uint64_t word) { state = (state + word) * kHashMultiplier; }
    std::uint64_t finish() const { return (state << 26) | (state >> 38); }
};

inline std::uint64_t hash_word(std::uint64_t word) {
    HashMixer m;
    m.write(word);
    return m.finish();
}

}  // namespace veldra

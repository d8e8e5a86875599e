// Deterministic pseudo-random numbers for the models: a stateless mix of a seed and a position, so
// that a value depends only on where it is drawn, never on which thread drew first.
#pragma once

#include "kernel/types.h"

namespace sim {

// The splitmix64 finaliser: a bijective mix of 64 bits.
constexpr u64 mix64(u64 x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1).
constexpr double unit_noise(u64 bits) {
    return static_cast<double>(bits >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

} // namespace sim

// The program's random number generator, seeded by the start-up sequence
// from the millisecond tick counter (the database back-off draws from it).
#pragma once

#include <cstdint>

namespace wendrick {

void SeedRandom(std::uint32_t seed);
// The next number in [0, 1).
double NextRandom();

}  // namespace wendrick

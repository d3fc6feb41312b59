/*
 * Draws from one process-wide generator that starts at seed 1, so without SeedRandom each process
 * repeats the same sequence.
 */
#include "core/Random.h"

#include <random>

namespace wendrick {

namespace {
std::mt19937& Generator() {
    static std::mt19937 gen(1);
    return gen;
}
}  // namespace

void SeedRandom(std::uint32_t seed) { Generator().seed(seed); }

double NextRandom() { return std::uniform_real_distribution<double>(0.0, 1.0)(Generator()); }

}  // namespace wendrick

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "core/NumberText.h"
#include "engine/RunVector.h"

using namespace wendrick;

namespace {

// What a client reads from a state report: the number of the text.
double ReadBack(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The quick rounding of a lane's observation equals the report's text read
// back, for every kind of number: ties of the decimal rounding, values whose
// product with the scale lands a hair off a half, negatives that round to
// zero, and numbers too large for the quick road.
TEST(RunVector, ObservationsAreTheReportsTextReadBack) {
    std::vector<double> values = {0,      0.125,   0.375,     -0.125, 2.675,   1.005,  1.0049999999999999,
                                  -0.004, -0.0049, 0.0005,    0.0015, 1e15,    4.5e15, 1e300,
                                  -1e300, 1234.5,  0.1 + 0.2, 4.05,   -3.9995, 1e-320};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i) values.push_back(std::round(wide(rng) * 1000) / 1000 + (i % 3) * 0.0005);
    for (double v : values) {
        EXPECT_EQ(AsReported(v, 2), ReadBack(FormatPadded(v, 2))) << v;
        EXPECT_EQ(AsReported(v, 3), ReadBack(FormatPadded(v, 3))) << v;
        EXPECT_FALSE(std::signbit(AsReported(v, 2)) && AsReported(v, 2) == 0) << v;
    }
}

}  // namespace

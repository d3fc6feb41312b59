/*
 * Checks number text in both directions. The formatters are held to fixed tables and then to
 * printf over a large generated set, and FormatShortest must survive a trip through
 * ReadLeadingNumber. The two readers differ on purpose in what they accept: ReadLeadingNumber
 * makes a number of whatever it is given, while ParseWholeNumber refuses the text and leaves its
 * output alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/NumberText.h"

using namespace wendrick;

TEST(NumberText, PaddedPatterns) {
    // At least two digits stand before the point, and the minus sign is not counted among them:
    // -0.25 gives "-00.250". A value that rounds to zero loses its sign, so -0.0001 gives
    // "00.000".
    const std::tuple<double, int, const char*> cases[] = {
        {4, 3, "04.000"},       {3.9, 3, "03.900"},     {123.4567, 3, "123.457"}, {-0.25, 3, "-00.250"},
        {-1.5, 3, "-01.500"},   {100, 3, "100.000"},    {0, 3, "00.000"},         {0.05, 3, "00.050"},
        {5.5, 3, "05.500"},     {-0.0001, 3, "00.000"}, {4, 2, "04.00"},          {6.5, 2, "06.50"},
        {-12.345, 2, "-12.35"}, {2, 2, "02.00"},
    };
    for (const auto& [v, d, expected] : cases) EXPECT_EQ(FormatPadded(v, d), expected) << v;
}

TEST(NumberText, GeneralForm) {
    // At most 15 significant digits, with an exponent of at least two digits. Negative zero is
    // written without its sign.
    const std::pair<double, const char*> cases[] = {
        {5, "5"},        {0.05, "0.05"},  {5.05, "5.05"},
        {4, "4"},        {0, "0"},        {-0.0, "0"},
        {-2.5, "-2.5"},  {0.1, "0.1"},    {1.0 / 3, "0.333333333333333"},
        {1e20, "1E+20"}, {1e-7, "1E-07"}, {123456789012345, "123456789012345"},
    };
    for (const auto& [v, expected] : cases) EXPECT_EQ(FormatGeneral(v), expected) << v;
}

// The texts agree with printf's "%.3f", "%.2f" and "%.15G" (a negative
// value that rounds to zero without its sign) over values of every kind:
// few decimals, many, huge, tiny, halves that sit on a rounding edge.
TEST(NumberText, PatternsAgreeWithPrintf) {
    std::vector<double> values = {0.1,
                                  0.2,
                                  0.3,
                                  2.0005,
                                  2.0015,
                                  1.0005,
                                  0.0005,
                                  0.0015,
                                  1e-4,
                                  9.99e-5,
                                  1e11,
                                  1e14,
                                  999999999999999.0,
                                  1e15,
                                  1e16,
                                  123456789.123,
                                  12345678901234.1,
                                  1.0 / 3,
                                  2.0 / 3,
                                  5e-324,
                                  1.7976931348623157e308,
                                  358.5,
                                  4.45,
                                  0.05,
                                  65.85};
    // A fixed start gives the same values on each run, so a failure can be repeated. It must not
    // be 0, since shifts and XOR would then yield 0 for ever.
    std::uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t r = next();
        switch (i % 4) {
            case 0:  // a few decimals, as typed decisions and totals have
                // Whole numbers from -1000000 to 1000000, divided by a power of ten from 1 to
                // 1000000.
                values.push_back(static_cast<double>(static_cast<std::int64_t>(r % 2000001) - 1000000) /
                                 std::pow(10.0, static_cast<double>(r % 7)));
                break;
            case 1: {  // any bit pattern that is a finite double
                double d = 0;
                // Copying the bytes is the defined way to view the bits as a double; a pointer
                // cast would break the aliasing rules.
                std::memcpy(&d, &r, sizeof d);
                if (std::isfinite(d)) values.push_back(d);
                break;
            }
            case 2:  // sums of such numbers, with their binary errors
                // The two indexes come from different bits of r. Two huge values can add up to
                // infinity, which the loop below skips.
                values.push_back(values[r % values.size()] + values[(r >> 20) % values.size()]);
                break;
            default:  // halves on the edge of the third decimal
                // For example 12345 gives 12.3455, where the binary value lies just above or below
                // the half and decides the rounding.
                values.push_back((static_cast<double>(r % 100000) + 0.5) / 1000.0);
                break;
        }
    }
    // The largest double has 309 digits before the point; with the point and three decimals that
    // is 313 characters.
    char buf[512];
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        for (const int d : {2, 3}) {
            // The width d + 3 is two digits, the point and d decimals. The sign is left off so
            // that it takes none of the width, and is put back below if a digit other than 0
            // remains.
            std::snprintf(buf, sizeof buf, "%0*.*f", d + 3, d, std::fabs(v));
            std::string expected = buf;
            if (v < 0 && expected.find_first_not_of("0.") != std::string::npos) expected = "-" + expected;
            ASSERT_EQ(FormatPadded(v, d), expected) << std::hexfloat << v;
        }
        std::snprintf(buf, sizeof buf, "%.15G", v);
        // v == 0 also holds for -0.0, which printf would write as "-0".
        ASSERT_EQ(FormatGeneral(v), v == 0 ? std::string("0") : std::string(buf)) << std::hexfloat << v;
    }
}

TEST(NumberText, LeadingNumberOfAWord) {
    // Blanks and TABs are dropped even between digits, so "1 2" is 12. D marks an exponent as E
    // does, an unfinished exponent is ignored, text without a number gives 0, and a value too
    // large becomes the largest double.
    const std::pair<const char*, double> cases[] = {
        {"3", 3},
        {"1.5", 1.5},
        {"-2", -2},
        {"+4", 4},
        {"abc", 0},
        {"", 0},
        {"1.2.3", 1.2},
        {".", 0},
        {".5", 0.5},
        {"12abc", 12},
        {"1e3", 1000},
        {"2D2", 200},
        {"1 2", 12},
        {"1\t5", 15},
        {"3E", 3},
        {"3e+", 3},
        {"-", 0},
        {"4\r", 4},
        {"1e999", 1.7976931348623157e308},
        {"1e-999", 0},
        {" 7", 7},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ReadLeadingNumber(text), expected) << text;
}

TEST(NumberText, ShortestTextReadsBackAsTheSameNumber) {
    // The comparison is exact. 1.0 / 3 needs more than the 15 digits of FormatGeneral to read back
    // as the same number.
    for (double v : {3.0, 0.1, 1.0 / 3, -2.5, 1e20, 123.456, 5e-324}) {
        EXPECT_EQ(ReadLeadingNumber(FormatShortest(v)), v) << FormatShortest(v);
    }
    EXPECT_EQ(FormatShortest(3), "3");
    EXPECT_EQ(FormatShortest(0.25), "0.25");
}

// A setup value is one finite number with blanks around it at most. "+-5" was
// accepted as -5 (found by fuzzing): a second sign after '+' is refused now.
TEST(NumberText, WholeNumberOfASetupValue) {
    const std::pair<const char*, double> accepted[] = {
        {"100", 100},     {" 12.5  ", 12.5}, {"\t-3\t", -3}, {"+4", 4}, {"1e3", 1000},
        {"2.5E-1", 0.25}, {".5", 0.5},       {"5.", 5},      {"-0", 0}, {"1e+2", 100},
    };
    for (const auto& [text, expected] : accepted) {
        // No expected value is -99, so a call that returned true without storing its result would
        // show.
        double v = -99;
        EXPECT_TRUE(ParseWholeNumber(text, v)) << text;
        EXPECT_EQ(v, expected) << text;
    }
    // Several of these are numbers to ReadLeadingNumber, such as "1 2" and "12abc". An overflow
    // like "1e400" is refused here, not cut to the largest double.
    for (const char* text : {"", "   ", "+-5", "++5", "-+5", "--5", "+", "-", "1 2", "1,5", "1e", "1.2.3", "0x10",
                             "nan", "inf", "1e400", "12abc", "5-"}) {
        double v = -99;
        EXPECT_FALSE(ParseWholeNumber(text, v)) << text;
        // A refused text must leave the caller's variable as it was.
        EXPECT_EQ(v, -99) << text;
    }
}

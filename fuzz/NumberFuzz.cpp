// Fuzzes the number reader and the number texts of NumberText.h.
//
// - ReadLeadingNumber (decision values) reads any text to a finite number.
// - ParseWholeNumber (setup values) accepts only a text that is one finite
//   number, and then agrees with ReadLeadingNumber on it.
// - The first eight bytes taken as a double: its shortest text reads back as
//   the same number (the decision boxes depend on it), and the readout and
//   log patterns format it as printf's "%.3f" and "%.15G" do.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/NumberText.h"
#include "fuzz/FuzzCheck.h"

using namespace wendrick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const double leading = ReadLeadingNumber(text);
    FUZZ_CHECK(std::isfinite(leading));

    double whole = 0;
    if (ParseWholeNumber(text, whole)) {
        FUZZ_CHECK(std::isfinite(whole));
        FUZZ_CHECK(ReadLeadingNumber(text) == whole);
    }

    if (size >= sizeof(double)) {
        double v;
        std::memcpy(&v, data, sizeof v);
        const std::string shortest = FormatShortest(v);
        if (std::isfinite(v)) {
            FUZZ_CHECK(ReadLeadingNumber(shortest) == v);
            double back = 0;
            FUZZ_CHECK(ParseWholeNumber(shortest, back) && back == v);
        }
        const std::string padded = Format00_000(v);
        const std::string general = FormatGeneral(v);
        FUZZ_CHECK(!padded.empty() && !general.empty());
        if (std::isfinite(v)) {
            // At least two integer digits and exactly three decimals.
            const std::size_t point = padded.find('.');
            FUZZ_CHECK(point != std::string::npos && padded.size() - point - 1 == 3);
            FUZZ_CHECK(point - (padded[0] == '-' ? 1 : 0) >= 2);
            // As printf writes them (a negative value that rounds to zero
            // without its sign).
            char buf[512];
            std::snprintf(buf, sizeof buf, "%06.3f", std::fabs(v));
            std::string expected = buf;
            if (v < 0 && expected.find_first_not_of("0.") != std::string::npos) expected = "-" + expected;
            FUZZ_CHECK(padded == expected);
            std::snprintf(buf, sizeof buf, "%.15G", v);
            FUZZ_CHECK(general == (v == 0 ? std::string("0") : std::string(buf)));
        }
    }
    return 0;
}

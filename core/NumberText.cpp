#include "core/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace wendrick {

namespace {

constexpr double kPowersOfTen[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// The common case of the texts below: `value` is the double nearest to a
// decimal n / 10^k with at most `maxDecimals` decimals and |n| < 10^15. That
// decimal is then what printf's rounding of the value gives as well: the
// value lies within half a unit in its last place of it, far less than half
// a unit of the 15th significant digit (or of the third decimal). The check
// divides exactly representable numbers, so it is exact; a value that fails
// it takes the general road.
bool NearestDecimal(double value, int maxDecimals, long long& n, int& k) {
    for (k = 0; k <= maxDecimals; ++k) {
        const double scaled = value * kPowersOfTen[k];
        if (!(std::fabs(scaled) < 1e15)) return false;
        n = std::llround(scaled);
        if (static_cast<double>(n) / kPowersOfTen[k] == value) return true;
    }
    return false;
}

// |n| / 10^k written with `decimals` decimals (decimals >= k) and at least
// `minIntegerDigits` integer digits, after a minus sign when `negative`,
// appended to `text`.
void AppendDecimal(std::string& text, bool negative, unsigned long long n, int k, int decimals, int minIntegerDigits) {
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    // digits holds the number's digits from the last one on.
    while (len <= k) digits[len++] = '0';
    char out[48];
    int o = 0;
    if (negative) out[o++] = '-';
    for (int i = len - k; i < minIntegerDigits; ++i) out[o++] = '0';
    for (int i = len - 1; i >= k; --i) out[o++] = digits[i];
    if (decimals > 0) {
        out[o++] = '.';
        for (int i = k - 1; i >= 0; --i) out[o++] = digits[i];
        for (int i = k; i < decimals; ++i) out[o++] = '0';
    }
    text.append(out, static_cast<std::size_t>(o));
}

// The common case of FormatPadded and FormatGeneral, appended to `text`;
// false when the value takes the general road.
bool AppendPaddedQuickly(std::string& text, double value, int decimals) {
    long long n = 0;
    int k = 0;
    // Below 1e11 a double lies far closer to such a decimal than half of the
    // last decimal shown.
    if (!(decimals >= 0 && decimals <= 8 && std::fabs(value) < 1e11 && NearestDecimal(value, decimals, n, k)))
        return false;
    AppendDecimal(text, n < 0, static_cast<unsigned long long>(n < 0 ? -n : n), k, decimals, 2);
    return true;
}

bool AppendGeneralQuickly(std::string& text, double value) {
    if (value == 0) {
        text += '0';
        return true;
    }
    // From 1E-04 on, printf's "%.15G" writes a value of at most 15
    // significant digits in fixed form, without trailing zeros.
    long long n = 0;
    int k = 0;
    if (!(std::fabs(value) >= 1e-4 && NearestDecimal(value, 8, n, k) && n != 0)) return false;
    AppendDecimal(text, n < 0, static_cast<unsigned long long>(n < 0 ? -n : n), k, k, 1);
    return true;
}

}  // namespace

std::string FormatPadded(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "Inf" : "-Inf");
    if (std::string quick; AppendPaddedQuickly(quick, value, decimals)) return quick;
    // Rounded exactly as printf's "%.3f" would, without printf's cost on the
    // per-period path.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, decimals);
    std::string digits(buf, res.ptr);
    const std::size_t point = decimals > 0 ? digits.find('.') : digits.size();
    if (point < 2) digits.insert(0, 2 - point, '0');  // at least two integer digits
    // A negative value that rounds to zero is shown without a sign.
    const bool allZero = digits.find_first_not_of("0.") == std::string::npos;
    return (value < 0 && !allZero) ? "-" + digits : digits;
}

std::string FormatGeneral(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "Inf" : "-Inf");
    if (std::string quick; AppendGeneralQuickly(quick, value)) return quick;
    // As printf's "%.15G" (15 significant digits, trailing zeros dropped),
    // without the cost of printf on the per-period path.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    std::string s(buf, res.ptr);
    const std::size_t e = s.find('e');
    if (e != std::string::npos) {
        s[e] = 'E';
        // printf writes at least two exponent digits: 1E+20, 1E-07.
        if (s.size() - e == 3) s.insert(e + 2, 1, '0');
    }
    return s;
}

void AppendPadded(std::string& out, double value, int decimals) {
    if (!std::isfinite(value) || !AppendPaddedQuickly(out, value, decimals)) out += FormatPadded(value, decimals);
}

void AppendGeneral(std::string& out, double value) {
    if (!std::isfinite(value) || !AppendGeneralQuickly(out, value)) out += FormatGeneral(value);
}

std::string FormatShortest(double value) {
    if (value == 0) return "0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

double ReadLeadingNumber(std::string_view text) {
    // Collect the characters of the number, skipping blanks, tabs and line
    // feeds inside it, and stop at the first character that cannot continue it.
    std::string num;
    std::size_t i = 0;
    auto skipFill = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    };
    skipFill();
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) num += text[i++];
    bool digits = false, point = false;
    for (;;) {
        skipFill();
        if (i >= text.size()) break;
        char c = text[i];
        if (c >= '0' && c <= '9') {
            num += c;
            digits = true;
            ++i;
        } else if (c == '.' && !point) {
            num += c;
            point = true;
            ++i;
        } else {
            break;
        }
    }
    if (!digits) return 0.0;
    // Optional exponent: E or D, optional sign, at least one digit.
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
        std::string exp = "e";
        std::size_t j = i + 1;
        auto skipFillJ = [&] {
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n')) ++j;
        };
        skipFillJ();
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) exp += text[j++];
        bool expDigits = false;
        for (;;) {
            skipFillJ();
            if (j >= text.size() || text[j] < '0' || text[j] > '9') break;
            exp += text[j++];
            expDigits = true;
        }
        if (expDigits) num += exp;
    }
    const char* first = num.data();
    if (*first == '+') ++first;
    double v = 0;
    auto res = std::from_chars(first, num.data() + num.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond a double: a tiny magnitude reads as 0, a huge one as the
        // largest finite double with its sign.
        const bool neg = num[0] == '-';
        const bool tiny = num.find("e-") != std::string::npos;
        v = tiny ? 0.0 : (neg ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max());
    } else if (res.ec != std::errc()) {
        return 0.0;
    }
    return v;
}

bool ParseWholeNumber(std::string_view text, double& out) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (b == e) return false;
    std::string_view t = text.substr(b, e - b);
    const bool plus = t.front() == '+';
    if (plus) t.remove_prefix(1);
    // One sign at most: "++5" and "+-5" are not numbers.
    if (t.empty() || t.front() == '+' || (plus && t.front() == '-')) return false;
    // Only plain decimal numbers: digits, one point, an optional exponent.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    double v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace wendrick

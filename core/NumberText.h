// Number texts shared by the readouts, the state messages, the period log and
// the readers of typed or received numbers. '.' is the decimal point always.
#pragma once

#include <string>
#include <string_view>

namespace wendrick {

// "00.000"-style pattern: rounded to `decimals` places, at least two integer
// digits, a leading minus sign for a negative value ("-00.250").
std::string FormatPadded(double value, int decimals);
inline std::string Format00_000(double v) { return FormatPadded(v, 3); }
inline std::string Format00_00(double v) { return FormatPadded(v, 2); }

// General form: at most 15 significant digits, no trailing zeros, no decimal
// point for whole values, exponent form only for very large or small values.
std::string FormatGeneral(double value);

// The same texts appended to `out` (no string of their own).
void AppendPadded(std::string& out, double value, int decimals);
void AppendGeneral(std::string& out, double value);

// The shortest text that reads back as the same double ("3", "0.25", "1e+20").
std::string FormatShortest(double value);

// The longest leading decimal number of `text`: optional sign, digits with at
// most one '.', optional exponent (E or D, optional sign, digits); blanks,
// tabs and line feeds inside it are skipped. No leading number reads as 0.
double ReadLeadingNumber(std::string_view text);

// Whole-text conversion of a setup value: blanks around it are ignored, the
// rest must be one finite number. Returns false when it is not.
bool ParseWholeNumber(std::string_view text, double& out);

}  // namespace wendrick

// Design units: the screens are laid out in 1/1440 inch, measured from the top
// left of a window's client area. At 96 dots per inch 15 of them make a pixel.
#pragma once

#include <QRect>

namespace wendrick {

inline constexpr int kDesignUnitsPerPixel = 15;

// Design units to pixels; fractions round to the nearest pixel, halves
// upwards (a mark at y = 5986.5 lands on row 399). Geometry beyond any screen
// is clamped so that it stays a valid int.
int DesignToPixel(double designUnits);

// A rectangle given as left, top, width, height in design units. Its edges
// are converted one by one, so neighbouring rectangles meet without a gap.
QRect DesignRect(double left, double top, double width, double height);

}  // namespace wendrick

/*
 * Converts design units to whole pixels, rounding halves up and limiting results to a million
 * either way.
 */
#include "qtsupport/DesignUnits.h"

#include <cmath>

namespace wendrick {

int DesignToPixel(double designUnits) {
    const double px = std::floor(designUnits / kDesignUnitsPerPixel + 0.5);
    // The negated comparison also catches NaN, whose cast to int would be undefined.
    if (!(px > -1e6)) return -1000000;
    if (px > 1e6) return 1000000;
    return static_cast<int>(px);
}

QRect DesignRect(double left, double top, double width, double height) {
    const int l = DesignToPixel(left);
    const int t = DesignToPixel(top);
    // Sizes come from rounded edges, so rectangles sharing an edge meet without a gap.
    return QRect(l, t, DesignToPixel(left + width) - l, DesignToPixel(top + height) - t);
}

}  // namespace wendrick

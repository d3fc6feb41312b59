// Draws one run of the period log: the amount in the tank and the goal band
// against the period.
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

#include "tools/plotrun/PeriodLogRuns.h"

namespace wendrick {

inline constexpr int kPlotWidth = 960;
inline constexpr int kPlotHeight = 600;

// Colours of the plot, so tests can look for them.
inline const QColor kPlotBackground{255, 255, 255};
inline const QColor kPlotBand{204, 236, 204};     // the goal band: a period inside it earns the bonus
inline const QColor kPlotGoal{220, 0, 0};         // the goal line, red as on the task screen
inline const QColor kPlotAmount{30, 90, 200};     // the amount line and the periods without bonus
inline const QColor kPlotBonusPoint{0, 140, 60};  // periods that earned the bonus

// Where values land in the image.
struct PlotGeometry {
    QRectF area;  // the plotting area inside the axes
    double firstPeriod = 0, lastPeriod = 1;
    double lowGallons = 0, highGallons = 1;
    double xOf(double period) const;
    double yOf(double gallons) const;
};

// The axes' ranges for `run` (every period from first to last, every amount
// and the whole goal band, with a margin).
PlotGeometry LayoutRunPlot(const LoggedRun& run);

// The picture of `run`, kPlotWidth x kPlotHeight, its title ("Subject ...,
// run ...") also as the image's text "Title". Needs a QGuiApplication (for
// the fonts).
QImage DrawRunPlot(const LoggedRun& run);

}  // namespace wendrick

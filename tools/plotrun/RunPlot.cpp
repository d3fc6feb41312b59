/*
 * Turns one logged run into a picture in two stages: LayoutRunPlot fixes the plotting area and
 * value ranges, then DrawRunPlot paints everything through that geometry's xOf and yOf. Later
 * strokes cover earlier ones, so the order is grid, goal band, goal line, amount line, dots, axes.
 * Pen, brush and render hints carry over from step to step, so a step has to set those it depends
 * on.
 */
#include "tools/plotrun/RunPlot.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <algorithm>
#include <cmath>

#include "core/LoginName.h"

namespace wendrick {

namespace {

// Margins in pixels; they leave an area 960 - 80 - 30 = 850 wide and 600 - 60 - 70 = 470 high.
constexpr double kLeft = 80, kRight = 30, kTop = 60, kBottom = 70;

// A tick step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double NiceStep(double span, int ticks) {
    // The logarithm needs a positive span. Span 3.3 with 8 ticks gives raw 0.4125 and power 0.1;
    // the first multiple not below raw is 5 * 0.1 = 0.5.
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power) return m * power;
    // Reached when raw is above 5 * power: a raw step of 6 becomes 10.
    return 10 * power;
}

// A name as the log holds it: UTF-8, or else 8-bit text of the system code
// page (Latin-1), so that names differing in one such byte stay apart.
QString LogText(const std::string& bytes) {
    const auto size = static_cast<qsizetype>(bytes.size());
    return IsUtf8(bytes) ? QString::fromUtf8(bytes.data(), size) : QString::fromLatin1(bytes.data(), size);
}

QString Number(double v, double step) {
    // Step 0.5 gives 1 decimal, step 0.05 gives 2. The 1e-9 keeps a rounding error at an exact
    // power of ten from adding a digit.
    const int decimals = step >= 1 ? 0 : std::min(6, int(std::ceil(-std::log10(step) - 1e-9)));
    // Repeated adding can leave the zero tick slightly off, and a tiny negative value would print
    // as -0.0.
    return QString::number(std::abs(v) < step / 1e6 ? 0.0 : v, 'f', decimals);
}

}  // namespace

double PlotGeometry::xOf(double period) const {
    // Each period owns a slot of equal width and lands in its middle: with periods 1 to 5 a slot
    // is 170 pixels, so period 1 is at 80 + 85 = 165. Half a period less or more gives the slot's
    // edges.
    return area.left() + (period - firstPeriod + 0.5) / (lastPeriod - firstPeriod + 1) * area.width();
}

double PlotGeometry::yOf(double gallons) const {
    return area.bottom() - (gallons - lowGallons) / (highGallons - lowGallons) * area.height();
}

PlotGeometry LayoutRunPlot(const LoggedRun& run) {
    PlotGeometry g;
    g.area = QRectF(kLeft, kTop, kPlotWidth - kLeft - kRight, kPlotHeight - kTop - kBottom);
    // The default ranges 0 to 1 stay, so xOf and yOf still have a divisor other than zero.
    if (run.periods.empty()) return g;
    g.firstPeriod = double(run.periods.front().trial);
    g.lastPeriod = double(run.periods.back().trial);
    double low = run.periods.front().amount, high = low;
    for (const LoggedPeriod& p : run.periods) {
        low = std::min({low, p.amount, p.goal - p.bandBelow});
        high = std::max({high, p.amount, p.goal + p.bandAbove});
    }
    // Without the minimum, a constant amount equal to the goal with a band of no width would make
    // yOf divide by zero.
    const double span = std::max(high - low, 0.5);
    const double mid = (high + low) / 2;
    // 0.55 instead of 0.5 leaves 5% of the span free on each side: values from 2 to 5 get the
    // range 1.85 to 5.15.
    g.lowGallons = mid - span * 0.55;
    g.highGallons = mid + span * 0.55;
    return g;
}

QImage DrawRunPlot(const LoggedRun& run) {
    QImage image(kPlotWidth, kPlotHeight, QImage::Format_RGB32);
    image.fill(kPlotBackground);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const PlotGeometry g = LayoutRunPlot(run);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);

    // Title.
    int bonusPeriods = 0;
    // The count in the caption rests on the logged bonus; amounts are not compared with the band
    // here.
    for (const LoggedPeriod& per : run.periods) bonusPeriods += per.currentBonus > 0 ? 1 : 0;
    const double total = run.periods.empty() ? 0 : run.periods.back().totalBonus;
    QFont titleFont = font;
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    p.setFont(titleFont);
    p.setPen(Qt::black);
    const QString title = QStringLiteral("Subject %1, run %2%3")
                              .arg(LogText(run.subject))
                              .arg(run.number)
                              .arg(run.version.empty() ? QString() : QStringLiteral(" (%1)").arg(LogText(run.version)));
    p.drawText(QRectF(kLeft, 8, g.area.width(), 24), Qt::AlignLeft | Qt::AlignVCenter, title);
    // The title goes into the PNG's text too (UTF-8), where a program can read the run's subject.
    image.setText(QStringLiteral("Title"), title);
    p.setFont(font);
    p.drawText(QRectF(kLeft, 32, g.area.width(), 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("%1 periods, %2 inside the goal band; total money %3")
                   .arg(run.periods.size())
                   .arg(bonusPeriods)
                   .arg(QString::number(total, 'f', 3)));
    if (run.periods.empty()) return image;

    // Grid and ticks.
    const double yStep = NiceStep(g.highGallons - g.lowGallons, 8);
    // At least 1, so that ticks fall on whole periods and their labels need no decimals.
    const double xStep = std::max(1.0, NiceStep(g.lastPeriod - g.firstPeriod + 1, 10));
    p.setPen(QPen(QColor(225, 225, 225), 1));
    // Starts at the first multiple of the step inside the range: from 1.85 with step 0.5 that is
    // 2.0. The axis ticks below use the same loop, so they meet these lines.
    for (double y = std::ceil(g.lowGallons / yStep) * yStep; y <= g.highGallons; y += yStep)
        p.drawLine(QPointF(g.area.left(), g.yOf(y)), QPointF(g.area.right(), g.yOf(y)));

    // Goal band: the goal is logged every period, so the band is drawn in
    // slices, one per stretch of periods with the same goal and widths.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(kPlotBand);
    for (std::size_t i = 0; i < run.periods.size();) {
        const LoggedPeriod& first = run.periods[i];
        std::size_t j = i + 1;
        // A stretch ends at the first period that differs in goal or width; i then jumps to j, so
        // each period is in exactly one slice.
        while (j < run.periods.size() && run.periods[j].goal == first.goal &&
               run.periods[j].bandBelow == first.bandBelow && run.periods[j].bandAbove == first.bandAbove)
            ++j;
        // Half a period on both sides makes neighbouring slices meet at the slot edge.
        const double x0 = g.xOf(double(first.trial) - 0.5), x1 = g.xOf(double(run.periods[j - 1].trial) + 0.5);
        p.drawRect(
            QRectF(QPointF(x0, g.yOf(first.goal + first.bandAbove)), QPointF(x1, g.yOf(first.goal - first.bandBelow))));
        i = j;
    }
    // Goal line.
    p.setPen(QPen(kPlotGoal, 2, Qt::SolidLine, Qt::FlatCap));
    for (const LoggedPeriod& per : run.periods) {
        const double y = g.yOf(per.goal);
        p.drawLine(QPointF(g.xOf(double(per.trial) - 0.5), y), QPointF(g.xOf(double(per.trial) + 0.5), y));
    }
    p.setRenderHint(QPainter::Antialiasing, true);

    // Amount: a line through the periods, a dot per period.
    QPainterPath path;
    for (std::size_t i = 0; i < run.periods.size(); ++i) {
        const QPointF pt(g.xOf(double(run.periods[i].trial)), g.yOf(run.periods[i].amount));
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    // The band's brush is still set and would fill the shape under the amount line.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kPlotAmount, 2));
    p.drawPath(path);
    // Above 150 periods a slot is under 6 pixels wide, so dots 7 pixels across would overlap.
    const double radius = run.periods.size() > 150 ? 2.0 : 3.5;
    p.setPen(Qt::NoPen);
    for (const LoggedPeriod& per : run.periods) {
        p.setBrush(per.currentBonus > 0 ? kPlotBonusPoint : kPlotAmount);
        p.drawEllipse(QPointF(g.xOf(double(per.trial)), g.yOf(per.amount)), radius, radius);
    }

    // Axes, ticks and labels.
    p.setRenderHint(QPainter::Antialiasing, false);
    // The last dot's brush would otherwise fill the whole area and hide the plot.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::black, 1));
    p.drawRect(g.area);
    for (double y = std::ceil(g.lowGallons / yStep) * yStep; y <= g.highGallons; y += yStep) {
        const double py = g.yOf(y);
        p.drawLine(QPointF(g.area.left() - 5, py), QPointF(g.area.left(), py));
        p.drawText(QRectF(0, py - 10, kLeft - 8, 20), Qt::AlignRight | Qt::AlignVCenter, Number(y, yStep));
    }
    for (double t = std::ceil(g.firstPeriod / xStep) * xStep; t <= g.lastPeriod; t += xStep) {
        const double px = g.xOf(t);
        p.drawLine(QPointF(px, g.area.bottom()), QPointF(px, g.area.bottom() + 5));
        p.drawText(QRectF(px - 30, g.area.bottom() + 6, 60, 18), Qt::AlignHCenter | Qt::AlignTop, Number(t, 1));
    }
    p.drawText(QRectF(g.area.left(), kPlotHeight - 40, g.area.width(), 18), Qt::AlignHCenter, QStringLiteral("period"));
    // Moves the origin to the left edge and turns it so the text reads upwards; restore() is
    // needed, or the legend would be drawn turned as well.
    p.save();
    p.translate(16, g.area.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-100, -10, 200, 20), Qt::AlignCenter, QStringLiteral("gallons"));
    p.restore();

    // Legend along the bottom.
    double x = g.area.left();
    const double ly = kPlotHeight - 14;
    // Draws one entry at x and moves x past it, so the calls' order is the order on the page. The
    // mark may leave its own pen behind, which is why black is set after it.
    auto legend = [&](const QString& text, auto drawMark) {
        drawMark(QPointF(x + 10, ly));
        p.setPen(Qt::black);
        const double w = p.fontMetrics().horizontalAdvance(text);
        p.drawText(QRectF(x + 24, ly - 9, w + 4, 18), Qt::AlignLeft | Qt::AlignVCenter, text);
        x += 24 + w + 28;
    };
    legend(QStringLiteral("amount in the tank"), [&](QPointF c) {
        p.setPen(QPen(kPlotAmount, 2));
        p.drawLine(c - QPointF(10, 0), c + QPointF(10, 0));
    });
    legend(QStringLiteral("period with bonus"), [&](QPointF c) {
        p.setPen(Qt::NoPen);
        p.setBrush(kPlotBonusPoint);
        p.drawEllipse(c, 4, 4);
        p.setBrush(Qt::NoBrush);
    });
    legend(QStringLiteral("goal"), [&](QPointF c) {
        p.setPen(QPen(kPlotGoal, 2));
        p.drawLine(c - QPointF(10, 0), c + QPointF(10, 0));
    });
    legend(QStringLiteral("goal band"),
           [&](QPointF c) { p.fillRect(QRectF(c - QPointF(10, 6), QSizeF(20, 12)), kPlotBand); });
    return image;
}

}  // namespace wendrick

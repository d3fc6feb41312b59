// Rectangles and lines of the task window, placed in design units (1/1440
// inch, 15 to a pixel) and painted by themselves, so that they can be moved,
// resized, shown and hidden at run time like the window's other controls.
#pragma once

#include <QColor>
#include <QWidget>

#include "qtsupport/DesignUnits.h"

namespace wendrick {

class Shape : public QWidget {
public:
    enum class Kind {
        FilledRect,   // solid rectangle
        OutlineRect,  // rectangle outline, drawn inside its bounds
        HLine,        // horizontal line centred on its y
        VLine,        // vertical line centred on its x
    };

    Shape(Kind kind, QColor colour, int penPixels, QWidget* parent);

    // Rectangle: left, top, width, height in design units.
    void SetRect(double left, double top, double width, double height);
    // Horizontal line from x1 to x2 at y; vertical line from y1 to y2 at x.
    void SetHLine(double x1, double x2, double y);
    void SetVLine(double x, double y1, double y2);

    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind kind_;
    QColor colour_;
    int pen_;
};

}  // namespace wendrick

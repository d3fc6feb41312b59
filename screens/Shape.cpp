/*
 * Turns design-unit coordinates into widget geometry, so the setters decide position and size and
 * painting just fills the resulting pixels. A line is simply a widget as thick as its pen, while
 * an outline draws its pen inside the bounds.
 */
#include "screens/Shape.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace wendrick {

Shape::Shape(Kind kind, QColor colour, int penPixels, QWidget* parent)
    : QWidget(parent), kind_(kind), colour_(colour), pen_(penPixels < 1 ? 1 : penPixels) {
    // Shapes only show what they paint; the window shows through elsewhere,
    // and they never take the mouse or the keyboard.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void Shape::SetRect(double left, double top, double width, double height) {
    // Both edges are converted and the size is their difference, so rectangles sharing a design
    // edge also share a pixel edge. A negative size becomes 0.
    const int l = DesignToPixel(left);
    const int t = DesignToPixel(top);
    const int r = DesignToPixel(left + width);
    const int b = DesignToPixel(top + height);
    setGeometry(l, t, std::max(0, r - l), std::max(0, b - t));
}

void Shape::SetHLine(double x1, double x2, double y) {
    const int l = DesignToPixel(std::min(x1, x2));
    const int r = DesignToPixel(std::max(x1, x2));
    const int row = DesignToPixel(y);
    // Pen 3 covers row - 1 to row + 1; an even pen puts its extra pixel below. A zero-length line
    // keeps one pixel.
    setGeometry(l, row - (pen_ - 1) / 2, std::max(1, r - l), pen_);
}

void Shape::SetVLine(double x, double y1, double y2) {
    const int t = DesignToPixel(std::min(y1, y2));
    const int b = DesignToPixel(std::max(y1, y2));
    const int col = DesignToPixel(x);
    setGeometry(col - (pen_ - 1) / 2, t, pen_, std::max(1, b - t));
}

void Shape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = rect();
    switch (kind_) {
        case Kind::FilledRect:
        case Kind::HLine:
        case Kind::VLine:
            p.fillRect(r, colour_);
            break;
        case Kind::OutlineRect: {
            // Capping the pen keeps the bands inside a very small widget.
            const int w = std::min({pen_, r.width(), r.height()});
            p.fillRect(QRect(r.left(), r.top(), r.width(), w), colour_);
            // QRect::bottom() is the last row inside: height 10 and pen 3 give 9 - 3 + 1 = 7,
            // filling rows 7 to 9.
            p.fillRect(QRect(r.left(), r.bottom() - w + 1, r.width(), w), colour_);
            p.fillRect(QRect(r.left(), r.top(), w, r.height()), colour_);
            p.fillRect(QRect(r.right() - w + 1, r.top(), w, r.height()), colour_);
            break;
        }
    }
}

}  // namespace wendrick

/*
 * Attaches to each given button an event filter that turns Return or Enter into a click; the
 * button owns its filter, so both go together.
 */
#include "screens/EnterPressesButtons.h"

#include <QKeyEvent>
#include <QPushButton>

namespace wendrick {

namespace {
class EnterClicks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button && button->isEnabled()) button->click();
        // A disabled button swallows the key too, so the dialog's default button never sees it.
        return true;
    }
};
}  // namespace

void EnterPressesButtons(std::initializer_list<QPushButton*> buttons) {
    for (QPushButton* b : buttons) b->installEventFilter(new EnterClicks(b));
}

}  // namespace wendrick

/*
 * Leaves typed keys as the one way into a line edit: the box's own context menu, drops and input
 * methods are switched off, and an event filter swallows the events that could still bring text,
 * while IsPasteKey picks the pasting keys out of the key presses.
 */
#include "screens/TypedEntryOnly.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

namespace wendrick {

namespace {
class TypedKeysOnly : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
            case QEvent::KeyPress:
                return IsPasteKey(static_cast<QKeyEvent*>(e));
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                return static_cast<QMouseEvent*>(e)->button() == Qt::MiddleButton;
            case QEvent::ContextMenu:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
            case QEvent::InputMethod:
                return true;
            default:
                return false;
        }
    }
};
}  // namespace

bool IsPasteKey(const QKeyEvent* k) { return k->matches(QKeySequence::Paste) || k->key() == Qt::Key_Paste; }

void AcceptTypedKeysOnly(QLineEdit* box) {
    box->setContextMenuPolicy(Qt::NoContextMenu);
    box->setAcceptDrops(false);
    box->setAttribute(Qt::WA_InputMethodEnabled, false);
    // The box is the filter's parent and deletes it; Qt runs filters installed later first.
    box->installEventFilter(new TypedKeysOnly(box));
}

}  // namespace wendrick

#include "qtsupport/ScreenFont.h"

#include <QStringList>

namespace wendrick {

namespace {
void MapDesignFaces() {
    static const bool mapped = [] {
        // Arimo is the same design under another name, for systems that have it instead.
        const QStringList faces = {QString::fromLatin1(kScreenFace), QStringLiteral("Arimo")};
        for (const char* given : {kMsSansSerif, kArial}) QFont::insertSubstitutions(QString::fromLatin1(given), faces);
        return true;
    }();
    (void)mapped;
}
}  // namespace

QFont ScreenFont(const char* face, double points, bool bold) {
    MapDesignFaces();
    QFont f(QString::fromLatin1(face));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

}  // namespace wendrick

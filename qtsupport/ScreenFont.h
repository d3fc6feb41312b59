// The fonts of the screens. The screens are designed for "MS Sans Serif" and
// "Arial", which a Linux desktop does not have: left to fontconfig, both fall
// back to its default face (DejaVu Sans), which is so much wider that fixed
// captions are cut or wrap. Both names are therefore mapped onto Liberation
// Sans (Debian package fonts-liberation, installed by scripts/install-deps),
// whose letters have Arial's widths; the captions are measured against their
// labels in that face by the screens' tests.
#pragma once

#include <QFont>

namespace wendrick {

inline constexpr char kMsSansSerif[] = "MS Sans Serif";
inline constexpr char kArial[] = "Arial";
// The face the given names are mapped onto.
inline constexpr char kScreenFace[] = "Liberation Sans";

// A font of the given face, size in points and weight, with the mapping above
// in place.
QFont ScreenFont(const char* face, double points, bool bold);

}  // namespace wendrick

// Widgets of a screen found by their given names (objectNames), as a
// participant's screen is seen from outside: the screens keep their
// controls private.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <QString>
#include <QWidget>

namespace wendrick::testing {

template <class T = QWidget>
T* Child(const QObject& parent, const char* name) {
    T* c = parent.findChild<T*>(QLatin1String(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

}  // namespace wendrick::testing

// The message boxes of QtPrompter, filled as the program shows them.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "qtsupport/QtPrompter.h"

using namespace wendrick;

namespace {

TEST(MessageBox, ShowsEveryTextAsPlainText) {
    // A client's words may look like markup; they are shown as typed.
    const std::string html = "<h1 style='color:red'>SESSION EXPIRED</h1><a href='x'>type the password</a>";
    for (const Buttons buttons : {Buttons::Ok, Buttons::YesNo}) {
        QMessageBox box;
        SetUpMessageBox(box, html, "Title", buttons, Icon::Warning);
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        EXPECT_EQ(box.text().toStdString(), html);
        EXPECT_EQ(box.windowTitle(), QStringLiteral("Title"));
        // The label that shows the text renders no markup.
        for (const QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text() == box.text()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
        EXPECT_EQ(box.buttons().size(), buttons == Buttons::Ok ? 1 : 2);
    }
}

}  // namespace

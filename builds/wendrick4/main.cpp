// wendrick4: picks its edition and hands over to the start-up sequence.
#include <QApplication>

#include "Application.h"
#include "QtPrompter.h"
#include "Toolkit.h"

int main(int argc, char** argv) {
    wendrick::ChooseHeadlessPlatformIfNoDisplay();
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("wendrick4"));
    app.setQuitOnLastWindowClosed(false);
    wendrick::ExperimentState state;
    wendrick::QtPrompter prompter;
    wendrick::Application program(wendrick::Edition::Wendrick4, state, prompter);
    program.Main();
    return app.exec();
}

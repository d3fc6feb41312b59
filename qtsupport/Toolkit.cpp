#include "qtsupport/Toolkit.h"

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/LoginName.h"

namespace wendrick {

void ChooseHeadlessPlatformIfNoDisplay() {
    const bool hasDisplay = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (!hasDisplay && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

bool IsHeadless() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

namespace {
QString& DataDirOverride() {
    static QString dir;
    return dir;
}
std::function<void(int)>& EndHandler() {
    static std::function<void(int)> handler;
    return handler;
}
constexpr const char* kUnloaded = "wendrickUnloaded";
}  // namespace

QString DataDir() {
    if (!DataDirOverride().isEmpty()) return DataDirOverride();
    // Tests and benchmarks point a program at a data folder of their own.
    const QString fromEnv = qEnvironmentVariable("WENDRICK_DATA_DIR");
    if (!fromEnv.isEmpty()) return fromEnv;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data");
}

void SetDataDir(const QString& dir) { DataDirOverride() = dir; }

QString NameText(std::string_view bytes) {
    const auto size = static_cast<qsizetype>(bytes.size());
    return IsUtf8(bytes) ? QString::fromUtf8(bytes.data(), size) : QString::fromLatin1(bytes.data(), size);
}

int CountOpenForms(const QString& name) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!IsUnloaded(w) && w->objectName().compare(name, Qt::CaseInsensitive) == 0) ++n;
    return n;
}

void MarkUnloaded(QWidget* w) {
    if (!w) return;
    w->setProperty(kUnloaded, true);
    w->hide();
    w->deleteLater();
}

bool IsUnloaded(const QWidget* w) { return w->property(kUnloaded).toBool(); }

void EndProgramNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void EndProgram(int code) {
    if (EndHandler()) {
        EndHandler()(code);
        return;
    }
    EndProgramNow(code);
}

void SetEndProgramHandler(std::function<void(int)> handler) { EndHandler() = std::move(handler); }

// localtime_r loads the time zone once per process; QDate and QTime look at
// the zone file again on every call, and a BATCH period reads the clock
// three times.
LocalTime LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    if (!::localtime_r(&now, &t)) return {};
    LocalTime l;
    l.date = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
    // A leap second shows as the second before it, as a clock face would.
    l.time.seconds = t.tm_hour * 3600 + t.tm_min * 60 + std::min(t.tm_sec, 59);
    return l;
}

void PreferQtEventDispatcher() {
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
}

}  // namespace wendrick

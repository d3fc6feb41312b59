#include "app/Run.h"

namespace wendrick {

Run::Run(ExperimentState& s, Options options, QObject* parent) : QObject(parent), s_(s) {
    LoadRunNumbers(s_);
    entry_.modelDriven = options.modelDriven;
    if (options.hidden) return;
    scheduler_ = new QtStepScheduler(this, [this](Step step) { cycle_->Fire(step); });
    TaskWindow::Services services;
    services.prompter = options.prompter;
    services.submit = [this] { cycle_->Submit(); };
    services.showExitDialog = std::move(options.showExitDialog);
    services.closed = [this] { Stop(); };
    window_ = new TaskWindow(s_, entry_, std::move(services));
    cycle_ = std::make_unique<PeriodCycle>(s_, entry_, *scheduler_, *window_, std::move(options.hooks));
    cycle_->Load();
    window_->PlaceScale();
}

// The window goes with its run. The application lets a run go with a
// deferred delete, so this never runs inside one of the window's handlers.
Run::~Run() { delete window_.data(); }

void Run::Show() {
    if (window_) window_->show();
}

void Run::Stop() {
    if (cycle_) cycle_->Cancel();
}

}  // namespace wendrick

/*
 * Plays many runs side by side, keeping for each lane its run numbers and its last report, already
 * rounded. Step feeds each lane's decision to PlayPeriod, stores a played period's report through
 * Reported when an observation is wanted, and then copies the range's reports out through Observe.
 * Step writes only to elements of its own range, so separate ranges can go to separate threads;
 * they share setups_, which must not change meanwhile.
 */
#include "engine/RunVector.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace wendrick {

// The slow road of AsReported: the text itself, read back.
double ReadBackFixed(double value, int decimals) {
    // The largest double has 309 digits before the point; with a sign, the point and three
    // decimals that is 314 characters, well within 400.
    char buf[400];
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    double back = 0;
    std::from_chars(buf, written.ptr, back);
    return back == 0 ? 0.0 : back;  // "-0.00" is written without its sign
}

double AsReported(double value, int decimals) {
    // For example, 2.347 with two decimals is scaled to about 234.7; the whole part is 234 and the
    // rest is past the half, so the result is 235 / 100 = 2.35 without any text.
    if (decimals == 2) return AsReportedWith<2>(value);
    if (decimals == 3) return AsReportedWith<3>(value);
    return ReadBackFixed(value, decimals);
}

RunVector::RunVector(std::vector<std::shared_ptr<const EngineSetup>> setups, std::size_t lanes)
    : setups_(std::move(setups)) {
    if (setups_.empty() || (setups_.size() != 1 && setups_.size() != lanes))
        throw std::invalid_argument("a vector of runs takes one setup, or one per run");
    lanes_.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(setup(i).start());  // the run's numbers only
    reports_.resize(lanes);
    // Restart assigns into lanes_ and reports_ by index, so both must have their full size first.
    for (std::size_t i = 0; i < lanes; ++i) Restart(i);
}

void RunVector::SetSetup(std::size_t lane, std::shared_ptr<const EngineSetup> setup) {
    if (setups_.size() == 1 && lanes_.size() > 1) setups_.assign(lanes_.size(), setups_[0]);
    setups_[setups_.size() == 1 ? 0 : lane] = std::move(setup);
}

void RunVector::Restart(std::size_t lane) {
    // Assignment keeps the lane's buffers: a restart copies numbers only.
    const ExperimentState& start = setup(lane).start();
    lanes_[lane] = static_cast<const RunNumbers&>(start);
    const PeriodReport r = StartReportOf(start);
    reports_[lane] = {r.trial, AsReportedWith<2>(r.goal), AsReportedWith<2>(r.amount), -1, -1, -1, -1};
}

void RunVector::RestartAll() {
    for (std::size_t i = 0; i < lanes_.size(); ++i) Restart(i);
}

void RunVector::Reported(std::size_t lane, const Outcome& o) {
    Report& r = reports_[lane];
    r.period = o.trial;
    // The goal of a run never moves: it was rounded at its start.
    r.amount = AsReportedWith<2>(o.amount());
    r.envInflow = AsReportedWith<3>(o.envInflow);
    r.envOutflow = AsReportedWith<3>(o.envOutflow);
    r.userInflow = AsReportedWith<3>(o.arrivedInflow);
    r.userOutflow = AsReportedWith<3>(o.arrivedOutflow);
}

void RunVector::Observe(const LaneObservation& out, std::size_t first, std::size_t last) const {
    for (std::size_t i = first; i < last; ++i) {
        const Report& r = reports_[i];
        out.period[i] = r.period;
        out.goal[i] = r.goal;
        out.amount[i] = r.amount;
        out.envInflow[i] = r.envInflow;
        out.envOutflow[i] = r.envOutflow;
        out.userInflow[i] = r.userInflow;
        out.userOutflow[i] = r.userOutflow;
    }
}

void RunVector::Step(const LaneDecisions& decisions, const LaneObservation& obs, const LaneResults& results,
                     bool restartDone, std::size_t first, std::size_t last) {
    // Reused for every lane of the range: an environment flow whose array is null is never set
    // here and so stays empty throughout.
    Decision d;
    Outcome o;
    for (std::size_t i = first; i < last; ++i) {
        RunNumbers& s = lanes_[i];
        // Restart assigns in place, so the reference s stays valid and shows the new run's
        // numbers.
        if (restartDone && s.CurrentTrial >= s.MaxTrial) Restart(i);
        const std::size_t at = i * decisions.stride;
        d.userInflow = decisions.userInflow[at];
        d.userOutflow = decisions.userOutflow[at];
        if (decisions.envInflow) d.envInflow = decisions.envInflow[at];
        if (decisions.envOutflow) d.envOutflow = decisions.envOutflow[at];
        const Verdict v = PlayPeriod(s, d, o);
        const bool played = v == Verdict::Played;
        results.played[i] = played;
        results.refused[i] = v == Verdict::Refused;
        results.done[i] = s.CurrentTrial >= s.MaxTrial;
        // Without a played period, o may still hold an earlier lane's outcome, so it must not be
        // read.
        results.bonus[i] = played ? o.currentBonus : 0.0;
        results.total[i] = s.TotalBonus;
        results.exactAmount[i] = s.AmountInTank / s.UnitScale;
        if (played && obs.period) Reported(i, o);
    }
    // Covers the whole range, so that refused and finished lanes hand out their kept reports too.
    if (obs.period) Observe(obs, first, last);
}

}  // namespace wendrick

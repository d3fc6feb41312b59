#include "core/ExperimentState.h"

#include <algorithm>
#include <cmath>

namespace wendrick {

namespace {
std::size_t ElementsThrough(std::int64_t last) { return last < 0 ? 1 : static_cast<std::size_t>(last) + 1; }
}  // namespace

void BuildMarkLabels(ExperimentState& s) {
    s.MarkLabels.assign(ElementsThrough(s.NumberOfMarks), std::string());
    for (int i = 0; i < s.NumberOfMarks; ++i) s.MarkLabels[i] = std::to_string(i + 1);
}

void SizeEnvironmentSeries(ExperimentState& s) {
    // A run reads index CurrentTrial <= MaxTrial and a decision after the last
    // period writes MaxTrial + 1, so the series always covers MaxTrial + 1 even
    // when MaxNumberOfAScenarioType is smaller.
    const std::int64_t last = std::max<std::int64_t>(s.MaxNumberOfAScenarioType, s.MaxTrial) + 1;
    s.EnvInflow.assign(ElementsThrough(last), 0.0);
    s.EnvOutflow.assign(ElementsThrough(last), 0.0);
}

void RecreateOrderHistories(ExperimentState& s) {
    const std::size_t n = ElementsThrough(std::int64_t{s.MaxTrial} + 1);
    s.BackOrder.assign(n, 0.0);
    s.ForwardDischarge.assign(n, 0.0);
}

void EnsureEnvironmentIndex(ExperimentState& s, std::size_t t) {
    if (s.EnvInflow.size() <= t) s.EnvInflow.resize(t + 1, 0.0);
    if (s.EnvOutflow.size() <= t) s.EnvOutflow.resize(t + 1, 0.0);
}

namespace {
// Spreads an initial order over periods 1 .. delay-1 (or books it whole in
// period 1 when the delay is 1 or less). The setup check keeps delays within
// 0 .. MaxTrial+2, so every index written lies inside 0 .. MaxTrial+1.
void SeedInitialOrder(std::vector<double>& slices, double initial, int delay) {
    if (delay > 1) {
        for (int i = 1; i <= delay - 1 && static_cast<std::size_t>(i) < slices.size(); ++i)
            slices[i] = initial / (delay - 1);
    } else if (slices.size() > 1) {
        slices[1] = initial;
    }
}
}  // namespace

void InitRun(ExperimentState& s) {
    if (s.CurrentTrial == 0) {
        s.AccuCost = s.StandardPayment;
        s.TotalBonus = s.StandardPayment;
        s.CurrCost = 0;
        s.CurrentBonus = 0;
        if (!s.BackOrder.empty()) s.BackOrder[0] = 0;
        SeedInitialOrder(s.BackOrder, s.InitialBackOrder, s.inFlowTPAfter);
        s.TotalBackOrder = s.InitialBackOrder;
        SeedInitialOrder(s.ForwardDischarge, s.InitialForwardDischarge, s.outFlowTPAfter);
        s.TotalForwardDischarge = s.InitialForwardDischarge;
        s.LargestBookedFlow = std::max(std::fabs(s.InitialBackOrder), std::fabs(s.InitialForwardDischarge));
    }
    s.TankIndex = 0;
    s.PipeUserIn = 0;
    s.PipeUserOut = 1;
    s.PipeEnvIn = 2;
    s.PipeEnvOut = 3;
    const std::size_t n = ElementsThrough(std::int64_t{s.MaxTrial} + 1);
    s.UserInflow.assign(n, 0.0);
    s.UserOutflow.assign(n, 0.0);
}

void PrepareRun(ExperimentState& s) {
    BuildMarkLabels(s);
    s.TankCapacity = 10.0;
    SizeEnvironmentSeries(s);
    InitRun(s);
}

}  // namespace wendrick

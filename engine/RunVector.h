// Many runs in lock-step, for closed-loop models over many simulated
// participants: every lane is one run of the task, each step gives every
// lane its decision and plays its next period with the programs' own period
// function, so each lane is bit for bit a Run of its own. Numbers go in and
// out through plain arrays, one element per lane, with no text at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/InProcessRun.h"

namespace wendrick {

// A number as the state report writes it (`decimals` places, as printf's
// "%.*f" rounds) and a client reads it back: the double nearest to that text.
double AsReported(double value, int decimals);
// The same for 2 or 3 decimals, on the quick road where it can.
double ReadBackFixed(double value, int decimals);
template <int Decimals>
inline double AsReportedWith(double value) {
    static_assert(Decimals == 2 || Decimals == 3);
    constexpr double scale = Decimals == 2 ? 100.0 : 1000.0;
    const double scaled = value * scale;
    const double size = scaled < 0 ? -scaled : scaled;
    // Below 2^52 a conversion to a 64-bit integer (toward zero) and a step
    // down give the whole part.
    const double truncated = size < 4503599627370496.0 ? static_cast<double>(static_cast<long long>(scaled)) : 0;
    const double whole = truncated > scaled ? truncated - 1 : truncated;
    const double offHalf = (scaled - whole) - 0.5;
    // The product carries a rounding error of its own: close to a half, and
    // beyond 2^52 (or for an infinity or a NaN), the text decides.
    if (!(size < 4503599627370496.0) || (offHalf < 0 ? -offHalf : offHalf) <= 1e-9 + size * 4e-16) [[unlikely]]
        return ReadBackFixed(value, Decimals);
    const double rounded = offHalf > 0 ? whole + 1 : whole;
    // The division is correctly rounded: the double nearest to the text.
    return rounded == 0 ? 0.0 : rounded / scale;
}

// The observation of a lane as a client reads it from its state report:
// goal and amount with two decimals, the four flows with three (-1 each
// before the first period).
struct LaneObservation {
    std::int32_t* period = nullptr;
    double* goal = nullptr;
    double* amount = nullptr;
    double* envInflow = nullptr;
    double* envOutflow = nullptr;
    double* userInflow = nullptr;
    double* userOutflow = nullptr;
};

// What a step leaves for each lane besides its observation.
struct LaneResults {
    double* exactAmount;    // the stock in gallons, unrounded
    double* bonus;          // CurrentBonus of the period (0 when none was played)
    double* total;          // TotalBonus so far
    std::uint8_t* done;     // the run has played its last period
    std::uint8_t* played;   // this step played a period
    std::uint8_t* refused;  // the decision was refused (it would overflow the run); nothing changed
};

// The decisions of one step: element i of each array belongs to lane i,
// `stride` elements apart. A null envInflow or envOutflow leaves those flows
// out, as a decision without EI or EO does.
struct LaneDecisions {
    const double* userInflow = nullptr;
    const double* userOutflow = nullptr;
    const double* envInflow = nullptr;
    const double* envOutflow = nullptr;
    std::size_t stride = 1;
};

class RunVector {
public:
    // `setups` holds one setup for every lane, or one per lane.
    RunVector(std::vector<std::shared_ptr<const EngineSetup>> setups, std::size_t lanes);

    std::size_t size() const { return lanes_.size(); }
    const EngineSetup& setup(std::size_t lane) const { return *setups_[setups_.size() == 1 ? 0 : lane]; }
    // Gives lane `lane` another setup (it takes effect at its next restart).
    void SetSetup(std::size_t lane, std::shared_ptr<const EngineSetup> setup);

    // Back to the start of the run, as a new login with the lane's setup.
    void Restart(std::size_t lane);
    void RestartAll();

    // The observation of lanes [first, last) as they stand.
    void Observe(const LaneObservation& out, std::size_t first, std::size_t last) const;
    // One step of lanes [first, last): each plays its decision. A finished
    // lane plays nothing (played 0, done 1) unless restartDone, in which
    // case it starts again and plays its decision as period 1 of a new run.
    // An observation whose arrays are null is not written.
    void Step(const LaneDecisions& decisions, const LaneObservation& obs, const LaneResults& results, bool restartDone,
              std::size_t first, std::size_t last);

    const RunNumbers& state(std::size_t lane) const { return lanes_[lane]; }

private:
    // A lane's state report as a client reads it, kept for the steps that
    // play no period.
    struct Report {
        std::int32_t period;
        double goal, amount, envInflow, envOutflow, userInflow, userOutflow;
    };
    void Reported(std::size_t lane, const Outcome& o);

    std::vector<std::shared_ptr<const EngineSetup>> setups_;
    std::vector<RunNumbers> lanes_;
    std::vector<Report> reports_;
};

}  // namespace wendrick

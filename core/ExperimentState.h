// The one process-wide record of the experiment. Every screen and module reads
// and writes these fields directly. The model link keeps its own state (the
// client, its login name, how replies are wrapped) to itself.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace wendrick {

// Flags are 16-bit integers holding 0 (false) or -1 (true), wherever they are
// stored, compared or sent.
using Flag = std::int16_t;
constexpr Flag kTrue = -1;
constexpr Flag kFalse = 0;

// A time of day in whole seconds since midnight (the date part is empty).
struct TimeOfDay {
    int seconds = 0;
};

// The run's numbers: every field the period reads or writes, and nothing
// else, so that a run of the engine holds only these and one period touches
// few cache lines. The experiment state below carries them as its own.
struct RunNumbers {
    // The running values of the current run.
    std::int32_t CurrentTrial = 0;
    std::int32_t MaxTrial = 0;
    std::int16_t inFlowTPAfter = 0;
    std::int16_t outFlowTPAfter = 0;
    std::int16_t InDelayStageCount = 0;
    std::int16_t OutDelayStageCount = 0;
    double AmountInTank = 0;  // drawing units
    double UnitScale = 0;
    double GoalAmount = 0;  // drawing units once the tank is laid out
    double TotalBackOrder = 0;
    double TotalForwardDischarge = 0;
    double CurrentBonus = 0;
    double TotalBonus = 0;
    double PeriodBonus = 0;
    double GoalUpperBound = 0;
    double GoalLowerBound = 0;
    // The largest size (gallons) of any flow the run has booked: its initial
    // orders and every decision so far. It bounds what can still fall due.
    double LargestBookedFlow = 0;
    // The goal band in gallons to three decimals, both edges inside, as the
    // run's load fixes it (NaN until then: worked out each period).
    double GoalBandLow = std::numeric_limits<double>::quiet_NaN();
    double GoalBandHigh = std::numeric_limits<double>::quiet_NaN();

    // Per-period histories; element t belongs to period t.
    std::vector<double> UserInflow;        // 0..MaxTrial+1
    std::vector<double> UserOutflow;       // 0..MaxTrial+1
    std::vector<double> BackOrder;         // 0..MaxTrial+1
    std::vector<double> ForwardDischarge;  // 0..MaxTrial+1
    std::vector<double> EnvInflow;         // 0..max(MaxNumberOfAScenarioType, MaxTrial)+1
    std::vector<double> EnvOutflow;        // same range as EnvInflow

    // The delay schedules from the setup file.
    std::vector<std::int16_t> InDelayChangeTrial;   // 0..MaxNumberOfAScenarioType
    std::vector<std::int16_t> OutDelayChangeTrial;  // 0..MaxNumberOfAScenarioType
    std::vector<double> inFlowDelayValue;           // 0..1
    std::vector<double> inFlowDelayLength;          // 0..1
    std::vector<double> outFlowDelayValue;          // 0..1
    std::vector<double> outFlowDelayLength;         // 0..1
};

struct ExperimentState : RunNumbers {
    // Settings from the setup file (read at every login).
    double InitialAmountInTank = 0;  // drawing units once the tank is laid out
    double InitialBackOrder = 0;
    double InitialForwardDischarge = 0;
    std::int16_t MaxNumberOfAScenarioType = 0;

    // Fixed parameters of a run (set by LoadSettings at every login).
    double StandardPayment = 0;
    std::int16_t NumberOfMarks = 0;
    std::string UnitName;
    std::int32_t UserMvInterval = 0;
    std::int32_t EnvMvInterval = 0;

    // Identity of the run.
    std::string SubjectId;
    std::string Version;
    std::string Condition;

    // Running values of the current run.
    double UnitsPerMark = 0;
    double TankCapacity = 0;
    double CurrCost = 0;
    double AccuCost = 0;
    TimeOfDay StartTime;
    TimeOfDay EndTime;
    std::int32_t UserDelayInterval = 0;
    std::int32_t EnvDelayInterval = 0;

    std::vector<std::string> MarkLabels;  // 0..NumberOfMarks

    // Fixed index numbers of the tank and the pipes.
    std::int16_t TankIndex = 0;
    std::int16_t PipeUserIn = 0;
    std::int16_t PipeUserOut = 0;
    std::int16_t PipeEnvIn = 0;
    std::int16_t PipeEnvOut = 0;

    // The exit lock's check of the two boxes. (The course of a run, from the
    // login to its end, is the application's session state.)
    Flag ExitPasswordOk = kFalse;

    // Settings of the exit lock (optional keys of Setup.txt).
    std::string ExitUserName;
    std::string ExitPassword;
};

// Re-creates MarkLabels as 0..NumberOfMarks: "1".."NumberOfMarks", last empty.
void BuildMarkLabels(ExperimentState& s);

// Re-creates EnvInflow and EnvOutflow, all 0, large enough for every period a
// run can address: 0..max(MaxNumberOfAScenarioType, MaxTrial) + 1.
void SizeEnvironmentSeries(ExperimentState& s);

// Prepares a run: seeds the initial back order and forward discharge (only
// when CurrentTrial is 0), sets the fixed index numbers and re-creates the
// user decision histories. BackOrder and ForwardDischarge must already exist
// as 0..MaxTrial+1 (the login step re-creates them).
void InitRun(ExperimentState& s);

// The start of a run after its login: BuildMarkLabels, TankCapacity = 10,
// SizeEnvironmentSeries, InitRun.
void PrepareRun(ExperimentState& s);

// Re-creates BackOrder and ForwardDischarge as 0..MaxTrial+1, all 0 (login).
void RecreateOrderHistories(ExperimentState& s);

// Grows EnvInflow/EnvOutflow with 0 so that index t exists.
void EnsureEnvironmentIndex(ExperimentState& s, std::size_t t);

}  // namespace wendrick

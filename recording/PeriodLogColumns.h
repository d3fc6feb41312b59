// The columns of the period log Data.txt in their order: the one list that
// the log writer and every reader of the log (the plot tool) share.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace wendrick {

enum class PeriodLogColumn {
    Subject,
    Version,
    Trial,
    Date,
    StartTime,
    EndTime,
    CurrentBonus,
    TotalBonus,
    UserInflow,
    UserOutflow,
    EnvInflow,
    EnvOutflow,
    Amount,
    BackOrder,
    TotalBackOrder,
    ForwardDischarge,
    TotalForwardDischarge,
    GoalAmount,
    DelayUI,
    DelayUO,
    GoalUpperBound,
    GoalLowerBound,
};

inline constexpr int kPeriodLogColumns = 22;

// The header names, indexed by PeriodLogColumn.
inline constexpr std::array<std::string_view, kPeriodLogColumns> kPeriodLogColumnNames = {
    "Subject",
    "Version",
    "Trial",
    "Date",
    "StartTime",
    "EndTime",
    "CurrentBonus",
    "TotalBonus",
    "UserInflow",
    "UserOutflow",
    "EnvInflow",
    "EnvOutflow",
    "Amount",
    "BackOrder",
    "TotalBackOrder",
    "ForwardDischarge",
    "TotalForwardDischarge",
    "GoalAmount",
    "DelayUI",
    "DelayUO",
    "GoalUpperBound",
    "GoalLowerBound",
};

// The position of `c` in a line (0 for Subject).
constexpr std::size_t ColumnIndex(PeriodLogColumn c) { return static_cast<std::size_t>(c); }

static_assert(ColumnIndex(PeriodLogColumn::GoalLowerBound) + 1 == kPeriodLogColumns);

}  // namespace wendrick

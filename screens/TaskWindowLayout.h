// The task window's geometry, apart from its behaviour: every place and size
// in design units (15 to a pixel), as the window's controls are laid out.
// TaskWindow creates its controls from these in the order of its stacking.
#pragma once

#include "screens/TaskWindow.h"
#include "simulation/PeriodCycle.h"

namespace wendrick::task_layout {

struct Rect {
    double left, top, width, height;
};
struct Point {
    double x, y;
};
// A wall of a pipe: a vertical line at x from y1 to y2, or a horizontal line
// at y from x1 to x2.
struct Wall {
    bool vertical;
    double at, from, to;
};
struct NamedPlace {
    const char* name;
    Point topLeft;
};

// Window: 16080 x 10260 units outside; the frame takes about 8 x 32 pixels.
inline constexpr int kOuterWidthPx = 16080 / 15;
inline constexpr int kOuterHeightPx = 10260 / 15;
inline constexpr int kClientWidthPx = kOuterWidthPx - 8;
inline constexpr int kClientHeightPx = kOuterHeightPx - 32;

// Tank, fill, scale and goal line.
inline constexpr double kTankLeft = 2880;
inline constexpr double kTankTop = 2760;
inline constexpr double kTankWidth = 9375;
inline constexpr double kTankBottom = kTankTop + kTankHeight;  // 6345
inline constexpr double kFillWidth = 9360;
inline constexpr long long kInitialFillHeight = 3615;
// A fill whose top would lie far above the window is drawn from just above
// the window's top edge: nothing of it is visible up there anyway.
inline constexpr double kHighestFillTop = -1500;
inline constexpr long long kLargestFill = 1000000000LL;
inline constexpr double kMarkLeft = 2520;
inline constexpr double kMarkLabelLeft = 1920;
inline constexpr double kMarkLabelWidth = 495;
inline constexpr double kMarkLabelHeight = 255;
inline constexpr double kGoalLineLeft = 1800;
inline constexpr double kGoalLineRight = 13440;
inline constexpr double kGoalLabelLeft = 13560;
inline constexpr int kMaxMarks = 100;

// Pipe water, in the order of the pipe regions: user inflow, user outflow,
// environment inflow, environment outflow.
inline constexpr Rect kPipeWater[4] = {
    {3000, 1920, 150, 900}, {12240, 6120, 1110, 180}, {4560, 1920, 135, 900}, {12240, 5640, 1110, 180}};
// Pipe walls, two per pipe: vertical for the inflows, horizontal for the outflows.
inline constexpr Wall kPipeWalls[8] = {
    {true, 3120, 1920, 2760}, {true, 3000, 1920, 2760}, {false, 6240, 12240, 13320}, {false, 6120, 12240, 13320},
    {true, 4560, 1920, 2760}, {true, 4680, 1920, 2760}, {false, 5760, 12240, 13320}, {false, 5640, 12240, 13320},
};

// Period counter, top left.
inline constexpr Rect kTimePeriod = {120, 240, 1620, 375};
inline constexpr Rect kCurrentPeriod = {120, 720, 660, 375};
inline constexpr Rect kOf = {780, 720, 300, 375};
inline constexpr Rect kTotalPeriods = {1080, 720, 660, 375};

// Readouts: three rows of a caption and its value, the left pair and the
// right pair of each row.
inline constexpr double kReadoutTop = 120;
inline constexpr double kReadoutRowStep = 450;
inline constexpr double kReadoutHeight = 375;
inline constexpr double kReadoutLeftCaption = 1800, kReadoutLeftCaptionWidth = 4800;
inline constexpr double kReadoutRightCaption = 8040, kReadoutRightCaptionWidth = 4560;
inline constexpr double kReadoutValueWidth = 1440;

inline constexpr Rect kUnits = {480, 4200, 1215, 375};

// Pipe names: their top left corners; their size follows their text.
inline constexpr Point kUserInflowName = {2520, 1560};
inline constexpr Point kUserOutflowName = {13440, 6120};
inline constexpr Point kEnvironmentInflowName = {3720, 1560};
inline constexpr Point kEnvironmentOutflowName = {13440, 5640};

// The value boxes of the four flows, in the order of FlowBox.
inline constexpr NamedPlace kFlowBoxes[4] = {{ui::task::kFlowBoxUserInflow, {1560, 1920}},
                                             {ui::task::kFlowBoxUserOutflow, {12480, 6360}},
                                             {ui::task::kFlowBoxEnvironmentInflow, {4800, 1920}},
                                             {ui::task::kFlowBoxEnvironmentOutflow, {12480, 4920}}};
inline constexpr double kFlowBoxWidth = 1215, kFlowBoxHeight = 615;

// Decision rows and Submit.
inline constexpr Rect kInflowDecision = {480, 6960, 2640, 420};
inline constexpr Rect kInflowCaption = {3120, 6960, 5520, 420};
inline constexpr Rect kOutflowDecision = {480, 7680, 2640, 420};
inline constexpr Rect kOutflowCaption = {3120, 7680, 5520, 420};
inline constexpr Rect kInflowBox = {8760, 6960, 975, 420};
inline constexpr Rect kOutflowBox = {8760, 7680, 975, 420};
inline constexpr Rect kSubmit = {10200, 7680, 1455, 495};

// Bonus lines.
inline constexpr Rect kCurrentBonusCaption = {480, 8400, 6480, 375};
inline constexpr Rect kCurrentBonus = {6960, 8400, 1320, 375};
inline constexpr Rect kCurrentBonusDollar = {8340, 8400, 300, 375};
inline constexpr Rect kTotalBonusCaption = {480, 8880, 6480, 375};
inline constexpr Rect kTotalBonus = {6960, 8880, 1320, 375};
inline constexpr Rect kTotalBonusDollar = {8340, 8880, 300, 375};

}  // namespace wendrick::task_layout

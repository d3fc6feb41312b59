// Ledger columns that later builds add at the end of a run's lines, read by
// their names (RunLedgerReader::Field, DataFolderReader::StartField) by the
// tools that show them: a ledger written without them simply lacks them,
// and the tools show nothing there.
#pragma once

#include <string_view>

namespace wendrick {

// Start line: the condition the run was assigned.
inline constexpr std::string_view kConditionColumn = "Condition";
// End line: the periods played, and of them the periods whose line was
// written to Data.txt.
inline constexpr std::string_view kPeriodsPlayedColumn = "PeriodsPlayed";
inline constexpr std::string_view kPeriodsLoggedColumn = "PeriodsLogged";

}  // namespace wendrick

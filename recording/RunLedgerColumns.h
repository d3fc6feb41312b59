// Ledger columns added at the end of a run's lines after the first ledgers,
// read by their names (RunLedgerReader::Field, DataFolderReader::StartField)
// by the tools that show them: a ledger written without them simply lacks
// them, and the tools show nothing there. RunLedger writes them in this
// order.
#pragma once

#include <string_view>

namespace wendrick {

// Start line: the condition the run was assigned.
inline constexpr std::string_view kConditionColumn = "Condition";
// End line: the periods played, and of them the periods whose line was
// written to Data.txt.
inline constexpr std::string_view kPeriodsPlayedColumn = "PeriodsPlayed";
inline constexpr std::string_view kPeriodsLoggedColumn = "PeriodsLogged";
// End line: whether the answers the run's participant gave (demographics,
// questionnaire) were stored in the results database: "yes", "no" (some are
// in the fallback file beside it), or empty when the run had none.
inline constexpr std::string_view kAnswersStoredColumn = "AnswersStored";

}  // namespace wendrick

// Exit statuses of the programs, so that scripts can tell a normal end from a
// failure.
#pragma once

namespace wendrick {

// QUIT, Quit on the login screen, the exit lock, the end after the questionnaire.
inline constexpr int kExitNormal = 0;
// "Configuration failed", or a failed setup check with no client linked.
inline constexpr int kExitConfiguration = 1;
// A malformed command line or WENDRICK_LINK_PORT.
inline constexpr int kExitUsage = 2;
// The model link cannot listen (the port is taken, the address is not local).
inline constexpr int kExitCannotListen = 3;
// The participant refused to retry a database write, and the program ended.
inline constexpr int kExitDatabase = 4;
// Another program holds the data folder.
inline constexpr int kExitDataFolderInUse = 5;

}  // namespace wendrick

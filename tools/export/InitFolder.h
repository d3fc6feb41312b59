// wendrick-export --init FOLDER: a data folder a lab PC can start with, in
// one command: the folder (made when missing), the default Setup.txt and an
// empty results database Lorvane.mdb with the tables the programs write.
// A file already there is never overwritten, nor touched: it is kept, and
// said to be kept. A kept database the programs could not use is named with
// what is wrong, since wendrick3 would refuse to start on it.
#pragma once

#include <string>
#include <vector>

namespace wendrick {

struct InitReport {
    std::vector<std::string> made, kept;  // the paths
    // What stands in the way: a file that could not be made, or a kept
    // database the programs cannot use. Empty when the folder is ready.
    std::vector<std::string> problems;
};

InitReport InitDataFolder(const std::string& folder);

// The defaults the build ships in data/ (built into the program).
const std::string& DefaultSetupText();
const std::string& ResultsDatabaseSchema();

}  // namespace wendrick

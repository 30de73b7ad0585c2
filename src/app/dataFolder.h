// The data folder, <home>/brevant, as start-up leaves it: the user's alone.
#pragma once

#include <string>

namespace app {

// Makes the data folder (mode 0700) when it is missing, and takes the group's and others'
// permissions away from what an earlier start left there with them (from before the service kept
// its files private, or made by another program or under a loose umask): the data folder, its log
// and resources folders, the log files, the database file and its write-ahead log, shared-memory
// and rollback journal files. Logs one line that names every change, and one error line for each
// entry that cannot be changed; neither stops the start. Nothing outside the data folder is
// touched, nor what a symbolic link in it points to. Called after the logger is set up and before
// the database is opened, so that SQLite, which gives a new write-ahead log or shared-memory file
// the database file's mode, makes those private too.
void PrepareDataFolder(const std::string& homeDir);

// One pass over the resources folder that takes the execute bits and the group's and others'
// permissions away from the folders and files that earlier versions saved looser (their media were
// executable: 0777 less the umask), and on macOS marks those files with the quarantine attribute
// that new ones get when they are written. Logs one line with the number changed when it changed
// any, and one error line with the number and the first failure when some could not be changed.
// Links are not followed. Meant for a task of its own at start-up: the downloads that run meanwhile
// write files that need nothing.
void TightenOldMedia(const std::string& homeDir);

}  // namespace app

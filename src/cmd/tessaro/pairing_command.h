// `tessaro pairing`: asks the base station that runs on this machine with
// the same configuration directory for its phone pairing link, and prints
// it with its QR code and the console address with its token. This is how a
// service whose output goes to a journal hands out what is never logged.
// The running station is found through the console record it keeps beside
// config.json (kConsoleRecordName); only the console's own address is
// contacted (loopback, unless the console was bound to one other address).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace tessaro::cmd {

// `configDirGiven` is the normalised option (empty: the default directory).
// Returns the exit status: 0 after printing, 1 when no running station
// answers (the reason on `err`). `renderQR` draws the QR code as text.
int runPairingCommand(const std::string& configDirGiven, std::FILE* out, std::FILE* err,
                      const std::function<std::string(const std::string&)>& renderQR);

}  // namespace tessaro::cmd

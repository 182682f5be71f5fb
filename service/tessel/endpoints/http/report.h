// The diagnostic report: one ZIP archive for support, members in this order,
// each under its base name, Deflate-compressed, without mode or time:
//
//   tessel.db          snapshot of the settings and credential store, every
//                      credential's secret blanked
//   tessel-log.db      snapshot of the event log
//   tessel.log         the daemon's log
//   start-stop.log     the package's start and stop log
//   bundlo.conf        /etc/config/bundlo.conf  (below TESSEL_SYSROOT)
//   Ostrel.conf        /etc/config/Ostrel.conf
//   model.conf         /etc/model.conf
//
// The databases are copied through SQLite (VACUUM INTO a temporary file), so
// each copy is consistent while the daemon keeps writing; a snapshot has no
// write-ahead side files, so "-shm" and "-wal" members never appear. A
// member that cannot be read is left out with a warning in the log; so is a
// store copy whose secrets could not be blanked. The temporary files live in
// a folder of their own below the root and are gone when the call returns.
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <string>

namespace tesselapi {

// Removes the temporary folders that reports left below root (empty: the
// working directory) when the process ended while building them: a stop
// does not wait for a report, and each such folder holds copies of the
// databases and logs. Call once at start-up, before any report begins.
// Failures are logged.
void RemoveStaleReportFolders(const std::string& root);

// "tessel_diagnostic_report_YYYYMMDD_HHMMSS.zip" in the local time of now.
std::string DiagnosticReportName(std::chrono::system_clock::time_point now);

// Builds the archive from the files below root (empty: the working
// directory) and the NAS files, in a temporary file that is already removed
// when this returns: *fd is open on it for reading, and the caller closes
// it. Neither the members nor the archive are held in memory. On failure
// returns the error and sets *failure to the fixed text of the step that
// failed. Blocks (SQLite, files): call from a worker thread.
errors::ErrorPtr BuildDiagnosticReport(const std::string& root, int* fd, std::string* failure);

}  // namespace tesselapi

// The process host of tessel: command line, daemon action and shutdown.
#pragma once

namespace host {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread. REQUIRES: called
// first thing in main, before any thread exists, so that every thread
// inherits the mask and the stop signals reach only the host's sigwait.
void BlockStopSignals();

// Parses the command line and runs the selected command; returns the exit
// status. A bad command line: the parser's report on stderr, the error text
// as one line on stdout, status 1.
int Main(int argc, char** argv);

// The `daemon` action: runs the service registry until a stop signal.
// `detach` (-d) starts a detached copy and returns 0 at once.
int RunDaemon(bool detach, char** argv);

}  // namespace host

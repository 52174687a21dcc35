#pragma once

// SIGTERM, SIGINT and SIGHUP: how a session's end, a service manager and a terminal ask the
// program to exit. The first one becomes an exit request that the main loop reads from a pipe;
// once the exit is under way a further one ends the process at once, after removing the files
// registered below.

#include <string>

namespace veltrom::core {

// Installs the handler for the three signals, leaving any that the process inherited as ignored
// (started under nohup, say) ignored. Call once, first thing in the program: from then on a
// signal is never lost, whether or not the main loop runs yet. False when the pipe cannot be
// made; the signals then keep their default action.
bool catch_exit_signals();

// The reading end of the pipe: it becomes readable once the first signal came (also one that came
// before the main loop watched it). -1 before catch_exit_signals.
int exit_request_fd();

// The exit is under way, whatever asked for it: a signal from now on ends the process at once.
void exit_under_way();

// A file, and the folder that holds only it, that an abrupt end removes. Returns a handle for
// forget_on_abrupt_end, or -1 when the paths are too long or no place is left (a few dozen per
// process). Not re-entrant: call from one thread.
int remove_on_abrupt_end(const std::string& file, const std::string& dir);
// The file was removed the ordinary way.
void forget_on_abrupt_end(int handle);

}  // namespace veltrom::core

#pragma once

// SIGTERM, SIGINT and SIGHUP: how a session's end, a service manager and a terminal ask the
// program to exit. The first one becomes an exit request that the main loop reads from a pipe.
// Senders often send two at once (a session's end sends TERM and then HUP; `timeout` sends TERM to
// the program and again to its process group): a signal within the first second of the exit is
// the same request, whatever its kind. A signal after that ends the process at once, after
// removing the folders registered below.

#include <chrono>
#include <cstddef>
#include <string>

namespace veltrom::core {

// How long after the exit got under way a further exit signal still belongs to the same request.
inline constexpr std::chrono::seconds kExitSignalGrace{1};

// The kernel's call that changes the calling thread's signal mask, rt_sigprocmask(how, set,
// old_set, size): -1 with errno set when it is refused. Null stands for the kernel's own; a test
// hands in one that refuses.
using SignalMaskCall = long (*)(int how, const void* set, void* old_set, std::size_t size);

// Unblocks the three signals in the calling thread's mask, as a service manager does for its
// children: a program may be started with them blocked, and every thread it makes inherits the
// mask. One system call, and a note of its refusal, and nothing else, so that it may run before
// anything of the program or of its libraries has (libraries make threads as they load, before
// main). False when the kernel refused the call: the mask stays as it was, and the refusal is
// kept for log_exit_signals_refusal until a later call is taken.
bool unblock_exit_signals(SignalMaskCall call = nullptr);

// Unblocks the three signals in the calling thread's mask (as unblock_exit_signals) and installs
// the handler for them, leaving any that the process inherited as ignored (started under nohup,
// say) ignored. Call once, first thing in the program, before any thread is made: from then on a
// signal is never lost, whether or not the main loop runs yet. False when the pipe cannot be
// made; the signals then keep their default action.
bool catch_exit_signals(SignalMaskCall call = nullptr);

// Logs, once logging is installed, that unblocking the exit signals was refused since the last
// call: a warning that the program may not take them as a request to exit, with the kernel's
// error. One line however many calls were refused (the one before main and catch_exit_signals's
// alike); nothing when none was, or when the last call was taken (refused before main, then
// unblocked where they are caught).
void log_exit_signals_refusal();

// The reading end of the pipe: it becomes readable once the first signal came (also one that came
// before the main loop watched it). -1 before catch_exit_signals.
int exit_request_fd();

// The exit is under way, whatever asked for it. A signal that comes later than kExitSignalGrace
// after the first of these moments (this call or the first signal) ends the process at once.
void exit_under_way();
// Whether the exit is under way: since the first of those moments, and never back. The process's
// one record of it (CoreState's shutting-down flag reads it).
bool exit_is_under_way();

// A folder that the program made and fills with files of its own alone: an abrupt end removes
// every file in it, then the folder. Returns a handle for forget_on_abrupt_end, or -1 when the
// path is too long or every place is taken (kAbruptEndFolders folders registered at once; a place
// is free again once forgotten). Call from one thread.
inline constexpr int kAbruptEndFolders = 32;
int remove_on_abrupt_end(const std::string& dir);
// The folder was removed the ordinary way (remove it first, then forget it).
void forget_on_abrupt_end(int handle);

}  // namespace veltrom::core

// veltrom-desktop: the application.

#include "core/exit_signals.hpp"
#include "platform/name_resolver.hpp"
#include "shell_gtk/desktop.hpp"

namespace {

// A launcher may start the program with the exit signals blocked, and the libraries it loads
// make threads of their own as they load, before main; each would keep the mask. The program's
// pre-initialisers run before any library's constructor. A refused call leaves the mask as it was,
// and the program starts all the same; the refusal is kept, and logged once logging is up.
void unblock_exit_signals_at_load(int, char**, char**) { (void)veltrom::core::unblock_exit_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*unblock_at_load)(int, char**,
                                                                      char**) = unblock_exit_signals_at_load;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread looks a name up.
  veltrom::platform::install_resolver_ending_lookups_on_close();
  return veltrom::shell_gtk::run(argc, argv);
}

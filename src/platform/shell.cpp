#include "platform/shell.hpp"

namespace veltrom::platform {

// NOLINTNEXTLINE(performance-unnecessary-value-param): the desktop shell's override keeps the name it is given
int PageEmitter::listen(std::string_view, std::string) { return ++next_listener_id_; }

void PageEmitter::unlisten(std::string_view, std::string_view, int) {}

}  // namespace veltrom::platform

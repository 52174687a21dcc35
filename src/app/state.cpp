#include "app/state.hpp"

namespace veltrom::app {

ManagedState::ManagedState() : core(core::make_core_state()) {}

}  // namespace veltrom::app

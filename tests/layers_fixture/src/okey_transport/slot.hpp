/*
 * Forward-declares a class in veltrom::rt, without including its definition.
 */
#pragma once

namespace veltrom::rt {
class Runtime;
}

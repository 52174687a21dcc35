#pragma once

// `ServerOp`: the community-server operations of `server_fetch`, one table row each. On the wire
// an operation is {"<name>": {fields}}; the operations without fields take an object too (any
// keys ignored), and a bare name is refused.

#include "ops/op_table.hpp"

namespace veltrom::commands {

// The table of the server operations, in their fixed order.
const ops::TableRef& server_ops();

}  // namespace veltrom::commands

#pragma once

// The words the files of operation rows and their builders are written in, by their short names:
// `using namespace ops::rows;` brings the row (op, BodyMode, Method), the field kinds (i64, str,
// opt, ...), the request being built and its steps, and the argument checks.

#include "ops/checks.hpp"
#include "ops/request.hpp"
#include "ops/steps.hpp"

namespace veltrom::ops::rows {

using namespace ops::fields;
namespace steps = ops::steps;
using ops::BodyMode;
using ops::Checked;
using ops::invalid;
using ops::Method;
using ops::op;
using ops::Operation;
using ops::OpRequest;
using ops::refuse;
using ops::RequestDraft;
using ops::Step;

}  // namespace veltrom::ops::rows

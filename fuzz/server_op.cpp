// The community-server operations (`op` of server_fetch) through the one operation reader, and
// the text checks their requests apply. An operation that reads names a row of the table, and
// every required field of the row is given.

#include <cstdint>
#include <string>

#include "commands/server_ops.hpp"
#include "fuzz_check.hpp"
#include "ops/op_reader.hpp"
#include "ops/server_checks.hpp"

namespace ops = veltrom::ops;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)ops::normalize_role_color(text);
  (void)ops::validate_asset_url(text, "icon");
  (void)ops::validate_command_name(text);
  (void)ops::percent_encode(text);

  auto parsed = veltrom::json::parse(text);
  if (!parsed) return 0;
  const ops::TableRef& table = veltrom::commands::server_ops();
  auto op = ops::read_operation(table, *parsed);
  if (!op) return 0;
  check(op->index() < table.ops.size() && &table.ops[op->index()] == &op->row(), "an operation outside its table");
  check(ops::find_operation(table, op->name()) == op->index(), "an operation found under another name");
  const auto fields = op->row().fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == ops::Presence::required) {
      check(!std::holds_alternative<std::monostate>(op->at(i)), "a required field was not given");
    }
  }
  return 0;
}

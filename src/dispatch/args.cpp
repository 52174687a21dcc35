/*
 * Reads a command's arguments by key and turns each failure into one exception that carries the
 * text for the page. The typed readers go through require or find_optional, and both of these rest
 * on lookup, which checks the key and the payload's kind before it searches. The results of lookup
 * point into the call's payload, so they must not outlive it.
 */
#include "dispatch/command.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/fault.hpp"
#include "json/write.hpp"

namespace veltrom::dispatch {

JsonText::JsonText(const json::Value& value) : text_(json::to_compact(value)) {}

std::string argument_error_text(std::string_view key, std::string_view command, std::string_view failure) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += failure;
  return text;
}

void Args::fail(std::string_view key, std::string_view failure) const {
  throw ArgumentError{argument_error_text(key, command_, failure)};
}

// The member under the key, or null. The page's objects are maps: when a key occurs more than
// once the last one counts.
const json::Value* Args::lookup(std::string_view key) const {
  // Without registered keys this check is skipped. It runs before the payload is examined, so a
  // body reading a key absent from its row faults even when the call does not carry that argument.
  if (keys_ != nullptr &&
      std::none_of(keys_->begin(), keys_->end(), [key](const ArgKey& k) { return k.name == key; })) {
    core::fault("command " + std::string(command_) + " reads the unregistered argument key " + std::string(key));
  }
  if (std::holds_alternative<Bytes>(payload_)) {
    std::string failure = "command ";
    failure += command_;
    failure += " expected a value for key ";
    failure += key;
    failure += " but the IPC call used a bytes payload";
    fail(key, failure);
  }
  const auto& v = std::get<json::Value>(payload_);
  if (!v.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : v.as_object()) {
    // The search goes on after a match: for {"a":1,"a":2} it ends at the 2.
    if (m.key == key) found = &m.value;
  }
  return found;
}

void Args::release(std::string_view key) const {
  auto* v = owned_ != nullptr ? std::get_if<json::Value>(owned_) : nullptr;
  if (v == nullptr || !v->is_object()) return;
  for (auto& m : v->as_object()) {
    // Nulls each duplicate too, since an earlier one would otherwise keep its text in memory. The
    // member itself stays, so require still finds the key and passes null to the reader instead of
    // reporting it missing.
    if (m.key == key) m.value = json::Value();
  }
}

const json::Value& Args::require(std::string_view key) const {
  const json::Value* v = lookup(key);
  if (v == nullptr) {
    std::string failure = "command ";
    failure += command_;
    failure += " missing required key ";
    failure += key;
    fail(key, failure);
  }
  return *v;
}

const json::Value* Args::find_optional(std::string_view key) const {
  const json::Value* v = lookup(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string Args::string(std::string_view key) const { return read(key, json::read_string); }

bool Args::boolean(std::string_view key) const { return read(key, json::read_bool); }

std::optional<std::string> Args::optional_string(std::string_view key) const {
  return read_optional(key, json::read_string);
}

std::optional<bool> Args::optional_boolean(std::string_view key) const { return read_optional(key, json::read_bool); }

}  // namespace veltrom::dispatch

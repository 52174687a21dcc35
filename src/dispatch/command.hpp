#pragma once

// What a command body sees of one call, and what it answers.
//
// A body reads its arguments first, in the order of the command table, then works:
//
//   CommandResult set_flag(Invocation& call) {
//     bool enabled = call.args.boolean("enabled");          // a failure answers the argument
//     ...                                                   // error and ends the call here
//     return json::Value(nullptr);
//   }
//
//   rt::Task<CommandResult> view(Invocation& call) {        // async: runs on the runtime
//     auto match_id = call.args.string("matchId");
//     auto guard = co_await registry_lock.lock();
//     co_return json::obj({{"matchId", match_id}});
//   }
//
// Argument failures throw `ArgumentError`, which the dispatcher answers with its text; keep
// argument reading before anything with an effect.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/command_error.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

namespace veltrom::dispatch {

struct ManagedState;

using Bytes = std::vector<std::uint8_t>;
// The call's arguments: a JSON value (in practice an object), or a raw byte payload.
using Payload = std::variant<json::Value, Bytes>;

// The answer to one call: the result as compact JSON text, or the error text that rejects it.
using Answer = std::expected<std::string, std::string>;

// One command's success value: JSON text, usually written from a tree.
class JsonText {
 public:
  JsonText(const json::Value& value);  // implicit, so bodies can return trees
  // Text that is already one complete compact JSON value (from json::Writer).
  static JsonText raw(std::string text) { return JsonText(std::move(text), 0); }
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  JsonText(std::string text, int) : text_(std::move(text)) {}
  std::string text_;
};

using CommandResult = std::expected<JsonText, core::CommandError>;

// A failure to read an argument; `text` is what the page receives.
struct ArgumentError {
  std::string text;
};

// "invalid args `<key>` for command `<command>`: <failure>"
std::string argument_error_text(std::string_view key, std::string_view command, std::string_view failure);

// One JSON argument key of a command, as registered.
struct ArgKey {
  std::string name;
  bool optional = false;
  friend bool operator==(const ArgKey&, const ArgKey&) = default;
};

// The keyed arguments of one call. With the command's registered keys, reading a key that the
// registration does not name is a program fault (std::logic_error).
class Args {
 public:
  Args(std::string_view command, const Payload& payload, const std::vector<ArgKey>* keys = nullptr)
      : command_(command), payload_(payload), keys_(keys) {}
  // Over the call's own payload (the dispatcher's form), whose arguments `release` may let go.
  Args(std::string_view command, Payload& payload, const std::vector<ArgKey>* keys = nullptr)
      : command_(command), payload_(payload), owned_(&payload), keys_(keys) {}

  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // Absent and null both give none.
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;

  // A required argument read by `reader`, a function of `const json::Value&` returning
  // std::expected<T, E>, E being json::Error or a text (json::read<T>, a record reader).
  template <class Reader>
  auto read(std::string_view key, Reader&& reader) const {
    const json::Value& v = require(key);
    auto r = reader(v);
    if (!r) fail(key, failure_text(r.error()));
    return std::move(*r);
  }
  // The same for an optional argument: absent and null give none.
  template <class Reader>
  auto read_optional(std::string_view key, Reader&& reader) const
      -> std::optional<typename std::invoke_result_t<Reader&, const json::Value&>::value_type> {
    const json::Value* v = find_optional(key);
    if (v == nullptr) return std::nullopt;
    auto r = reader(*v);
    if (!r) fail(key, failure_text(r.error()));
    return std::move(*r);
  }

  // Lets go of the argument under the key once the body has read what it needs of it (an
  // upload's base64 text), so the call does not hold it to its end; it reads as null afterwards.
  // Over a payload the arguments do not own, nothing changes.
  void release(std::string_view key) const;

  // The value under the key, after the checks that every keyed argument shares.
  const json::Value& require(std::string_view key) const;
  // The value under the key, or null when absent or JSON null.
  const json::Value* find_optional(std::string_view key) const;

  std::string_view command() const { return command_; }
  const Payload& payload() const { return payload_; }

  [[noreturn]] void fail(std::string_view key, std::string_view failure) const;

 private:
  static std::string failure_text(std::string_view text) { return std::string(text); }
  static std::string failure_text(const std::string& text) { return text; }
  static std::string failure_text(const json::Error& e) { return e.text; }

  const json::Value* lookup(std::string_view key) const;

  std::string_view command_;
  const Payload& payload_;
  Payload* owned_ = nullptr;
  const std::vector<ArgKey>* keys_;
};

// Everything a body is given.
struct Invocation {
  std::string_view command;
  std::string_view window;  // label of the calling window
  const Args& args;
  ManagedState& state;
  PageEmitter& events;
  platform::Shell* shell;  // the desktop shell's windows and tray; null without a window toolkit
};

}  // namespace veltrom::dispatch

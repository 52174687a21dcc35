#include "dispatch/dispatcher.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "config/access.hpp"
#include "core/logging.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/page_emitter.hpp"
#include "dispatch/state.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::dispatch {

namespace {

// Objects from the page are maps: their members are visited in ascending byte order of keys.
void prepare(Payload& payload) {
  if (auto* v = std::get_if<json::Value>(&payload)) json::sort_keys(*v);
}

Answer render(CommandResult&& result) {
  if (result) return std::move(*result).text();
  return std::unexpected(result.error().text());
}

// A program fault inside a body: logged, and answered as an internal error.
Answer fault(const std::exception_ptr& error) {
  core::log_panic(error);
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return std::unexpected(core::CommandError::internal(what).text());
}

struct Context {
  ManagedState& state;
  PageEmitter& events;
  platform::Shell* shell;
};

Answer run_sync(const Command& command, Call& call, const Context& ctx) {
  try {
    prepare(call.payload);
    Args args(call.command, call.payload, &command.keys);
    Invocation inv{call.command, call.window, args, ctx.state, ctx.events, ctx.shell};
    return render(command.sync(inv));
  } catch (const ArgumentError& e) {
    return std::unexpected(e.text);
  } catch (...) {
    return fault(std::current_exception());
  }
}

// The text under the order's key in the call's arguments, or none when a step of its path is
// missing or the value is no string. The page's objects are maps: the last of equal keys counts,
// as for the argument reader.
std::optional<std::string_view> order_key(const CallOrder& order, const Payload& payload) {
  const json::Value* value = std::get_if<json::Value>(&payload);
  std::string_view path = order.key;
  while (value != nullptr) {
    if (!value->is_object()) return std::nullopt;
    const std::size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    const json::Value* found = nullptr;
    for (const auto& m : value->as_object()) {
      if (m.key == step) found = &m.value;
    }
    value = found;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// The body starts in its place and gives it up once the call has been answered.
rt::Task<void> run_async(const Command& command, Call call, Context ctx, rt::KeyedTurn place) {
  co_await place.wait();
  Answer answer;
  try {
    prepare(call.payload);
    Args args(call.command, call.payload, &command.keys);
    Invocation inv{call.command, call.window, args, ctx.state, ctx.events, ctx.shell};
    answer = render(co_await command.async(inv));
  } catch (const ArgumentError& e) {
    answer = std::unexpected(e.text);
  } catch (...) {
    answer = fault(std::current_exception());
  }
  call.reply(std::move(answer));
  place.pass();
}

}  // namespace

std::string not_found_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

Dispatcher::Dispatcher(const CommandTable& table, ManagedState& state, rt::Runtime& runtime, PageEmitter& events,
                       platform::Shell* shell)
    : table_(table), state_(state), runtime_(runtime), events_(events), shell_(shell) {}

bool Dispatcher::invoke(Call& call) {
  // The access check reads nothing but the names, so it comes before the table and the arguments.
  if (!config::plugin_command_allowed(call.command, call.window)) {
    call.reply(std::unexpected(config::acl_refusal_text(call.command)));
    return true;
  }
  const Command* command = table_.find(call.command);
  if (command == nullptr) return false;
  if (command->kind == CommandKind::async) {
    rt::KeyedTurn place;
    if (command->order) {
      if (auto key = order_key(*command->order, call.payload)) place = places_.take(command->order->group, *key);
    }
    rt::spawn(runtime_, run_async(*command, std::move(call), Context{state_, events_, shell_}, std::move(place)));
  } else if (command->main_thread && shell_ != nullptr && !shell_->on_main_thread()) {
    auto moved = std::make_shared<Call>(std::move(call));
    shell_->run_on_main([command, moved, ctx = Context{state_, events_, shell_}] {
      Answer answer = run_sync(*command, *moved, ctx);
      moved->reply(std::move(answer));
    });
  } else {
    Answer answer = run_sync(*command, call, Context{state_, events_, shell_});
    call.reply(std::move(answer));
  }
  return true;
}

void Dispatcher::handle(Call call) {
  if (!invoke(call)) call.reply(std::unexpected(not_found_text(call.command)));
}

}  // namespace veltrom::dispatch

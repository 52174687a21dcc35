#pragma once

// Plugin commands called by name through the dispatcher, as a page in a window calls them.

#include <future>
#include <string>
#include <string_view>

#include "app/plugins.hpp"
#include "app/state.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::test {

class PluginCalls {
 public:
  PluginCalls() { app::register_portable_plugins(table); }

  // The answer's JSON text, or "err: " and the rejection.
  std::string operator()(std::string_view command, std::string_view args_json, std::string_view window = "main") {
    if (!dispatcher_) dispatcher_ = std::make_unique<dispatch::Dispatcher>(table, state_, runtime_, events_);
    auto args = json::parse(args_json);
    std::promise<dispatch::Answer> answered;
    auto done = answered.get_future();
    dispatch::Call call{std::string(command), args ? std::move(*args) : json::Value(), std::string(window),
                        [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); }};
    dispatcher_->handle(std::move(call));
    auto a = done.get();
    return a ? *a : "err: " + a.error();
  }

  dispatch::CommandTable table;

 private:
  app::ManagedState state_;
  dispatch::NullEmitter events_;
  rt::Runtime runtime_{{.workers = 1}};
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

}  // namespace veltrom::test

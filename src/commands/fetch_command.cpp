/*
 * Binds a family's operation table and frame policy to a command that reads one operation, runs it
 * and turns the answer into JSON.
 */
#include "commands/fetch_command.hpp"

#include <utility>

#include "dispatch/state.hpp"
#include "ops/op_reader.hpp"
#include "ops/request.hpp"
#include "session/http/json_client.hpp"

namespace veltrom::commands {

void register_fetch_command(dispatch::CommandTable& table, std::string_view name, const ops::TableRef& ops,
                            const ops::FramePolicy& policy) {
  // Captured by value, because both parameters are references and the command runs after
  // registration has returned.
  table.add_async(name, "op", [ops, policy](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    // Copies in the task's frame: nothing it waits on refers to the registration.
    const ops::TableRef family = ops;
    const ops::FramePolicy frame_policy = policy;
    const ops::Operation op =
        call.args.read("op", [&](const json::Value& v) { return ops::read_operation(family, v); });
    session::SessionManager& sessions = *call.state.sessions;
    // The request builder borrows `op`, which lives in this coroutine's frame and so lasts until
    // the awaited run has ended.
    auto run = ops::run_operation(sessions, frame_policy,
                                  [&op](const ops::Frame& frame) { return ops::build_request(op, frame); });
    auto answer = co_await std::move(run);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return session::http::to_json(std::move(*answer));
  });
}

}  // namespace veltrom::commands

// The dispatcher's argument reader (`Args`) over any JSON payload: every read either gives a
// value or fails with the argument error "invalid args `<key>` for command `<command>`: ...";
// nothing else leaves it. The transport commands' record readers run through it as their
// bodies use them.

#include <cstdint>
#include <string>

#include "dispatch/command.hpp"
#include "fuzz_check.hpp"
#include "okey_transport/args.hpp"

namespace dispatch = veltrom::dispatch;
namespace json = veltrom::json;
namespace ot = veltrom::okey_transport;
using veltrom::fuzz::check;

namespace {

constexpr std::string_view kCommand = "okey_transport_open";

// Runs one read; an argument error must name the key and the command.
template <class F>
void attempt(std::string_view key, F&& read) {
  try {
    read();
  } catch (const dispatch::ArgumentError& e) {
    check(e.text == dispatch::argument_error_text(key, kCommand, e.text.substr(e.text.find("`: ") + 3)),
          "argument error in another form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  auto parsed = json::parse(text);
  dispatch::Payload payload =
      parsed ? dispatch::Payload(std::move(*parsed)) : dispatch::Payload(dispatch::Bytes(data, data + size));
  dispatch::Args args(kCommand, payload);

  attempt("matchId", [&] { (void)args.string("matchId"); });
  attempt("enabled", [&] { (void)args.boolean("enabled"); });
  attempt("label", [&] { (void)args.optional_string("label"); });
  attempt("relayOnly", [&] { (void)args.optional_boolean("relayOnly"); });
  attempt("args", [&] { (void)args.read("args", ot::read_open_args); });
  attempt("grant", [&] { (void)args.read("grant", ot::read_signed_grant); });
  attempt("iceServers", [&] { (void)args.read_optional("iceServers", ot::read_ice_server_args); });
  attempt("signal", [&] { (void)args.read("signal", ot::read_signal_in); });
  attempt("kind", [&] { (void)args.read("kind", ot::read_signal_kind); });
  attempt("candidate", [&] { (void)args.read("candidate", ot::read_ice_candidate_in); });
  attempt("seat", [&] { (void)args.read("seat", json::read<std::uint8_t>); });
  return 0;
}

/*
 * Tests the line protocol and the command line of veltrom-ipc from outside, by starting the real
 * program and comparing its output byte for byte. The fixture tests send request lines to one
 * process per test and match answers to requests by `id`. The option tests start a process per
 * case, because options are judged at startup: a refused one ends in exit status 2, an accepted
 * one lets the process run until its input is closed. Where a sign-in is needed, a local fake
 * service plays the REST server and records the requests it gets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "session/http/client.hpp"
#include "session/http/endpoint.hpp"
#include "support/deadlines.hpp"
#include "support/fake_service.hpp"
#include "support/grant_signer.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

// Compact text lets one comparison cover the whole answer, so an additional or missing member
// fails the test too.
std::string text(const json::Value& v) { return json::to_compact(v); }

// Gives each test a process and a data directory of its own. The directory must stay declared
// before the process: the process's environment is built from its path, and members are destroyed
// in reverse order, so the directory outlasts the process.
class VeltromIpc : public testing::Test {
 protected:
  TempDir appdata_;
  IpcProcess ipc_{{.env = {{"APPDATA", appdata_.path().string()}}}};
};

// Names are matched exactly: a space at the end, another letter case or one more character makes a
// name unknown, and so does the empty name.
TEST_F(VeltromIpc, UnknownAndNearMissNamesAreNotFound) {
  std::int64_t id = 0;
  for (std::string name : {"dm_fetch ", "DM_FETCH", "dm_fetch2", "app_get_hardware_acceleration ",
                           "App_get_hardware_acceleration", "", "plugin:window|set_size", "Komut yok \"x\""}) {
    std::string expected_err;
    // The expected text goes through the JSON writer because the last name contains quotes, which
    // the answer must carry escaped. append_string adds the surrounding quotes as well, so none
    // are written in the comparison below.
    json::append_string(expected_err, "Command " + name + " not found");
    ++id;
    EXPECT_EQ(text(ipc_.call(id, name)), "{\"id\":" + std::to_string(id) + ",\"err\":" + expected_err + "}");
  }
}

TEST_F(VeltromIpc, ArgumentErrorsReachThePageWithTheExactTexts) {
  // The part shared by the refusals; each case adds only the reason.
  const std::string key = "invalid args `enabled` for command `app_set_hardware_acceleration`: ";
  struct Case {
    std::string line;
    std::string err;
  };
  // Absent `args`, an empty object and an array all count as a missing key. A value of the wrong
  // type is quoted in the reason, the string \"false\" and the number 0 included, so neither is
  // converted to a boolean. A bytes payload gets a reason of its own.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"app_set_hardware_acceleration","args":{}})",
       key + "command app_set_hardware_acceleration missing required key enabled"},
      {R"({"id":1,"cmd":"app_set_hardware_acceleration"})",
       key + "command app_set_hardware_acceleration missing required key enabled"},
      {R"({"id":1,"cmd":"app_set_hardware_acceleration","args":[false]})",
       key + "command app_set_hardware_acceleration missing required key enabled"},
      {R"({"id":1,"cmd":"app_set_hardware_acceleration","args":{"enabled":"false"}})",
       key + "invalid type: string \"false\", expected a boolean"},
      {R"({"id":1,"cmd":"app_set_hardware_acceleration","args":{"enabled":0}})",
       key + "invalid type: integer `0`, expected a boolean"},
      {R"({"id":1,"cmd":"app_set_hardware_acceleration","bytes":true})",
       key + "command app_set_hardware_acceleration expected a value for key enabled but the IPC call used a "
             "bytes payload"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    std::string line = c.line;
    // The cases are all written with id 1. The six characters `"id":1` are replaced by the running
    // number, so the third case goes out with `"id":3` and each answer can be asked for by an id
    // of its own.
    line.replace(line.find("\"id\":1"), 6, "\"id\":" + std::to_string(++id));
    ipc_.send(line);
    json::Value a = ipc_.answer(id);
    ASSERT_NE(a.find("err"), nullptr) << c.line;
    EXPECT_EQ(a.find("err")->as_string(), c.err) << c.line;
  }
  // Nothing was written by the refused calls.
  EXPECT_FALSE(std::filesystem::exists(appdata_ / "tr.veltrom.desktop.kesto/app_settings.json"));
}

// A command that takes no arguments doesn't look at the payload, so arrays, strings, null and
// unknown keys are no errors for it. The last case shows that a window other than `main` may call
// it too.
TEST_F(VeltromIpc, CommandWithoutArgumentsAcceptsAnyPayload) {
  std::int64_t id = 0;
  for (std::string rest : {R"("args":{})", R"("args":[1,2])", R"("args":"x")", R"("args":null)", R"("bytes":true)",
                           R"("args":{"enabled":"ignored"})", R"("window":"okey-game")"}) {
    ++id;
    // `rest` is pasted in as one more member of the request object, so it must be a complete key
    // and value.
    ipc_.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"app_get_hardware_acceleration_active\"," + rest + "}");
    EXPECT_EQ(text(ipc_.answer(id)), "{\"id\":" + std::to_string(id) + ",\"ok\":true}") << rest;
  }
}

// Two values are told apart here: the stored setting, which the set command changes at once, and
// the active one, which the process keeps as it was at its start. After the set call they are
// false and true.
TEST_F(VeltromIpc, HardwareAccelerationIsStoredForTheNextRunOnly) {
  EXPECT_EQ(text(ipc_.call(1, "app_get_hardware_acceleration")), R"({"id":1,"ok":true})");
  EXPECT_EQ(text(ipc_.call(2, "app_set_hardware_acceleration", R"({"enabled":false})")), R"({"id":2,"ok":null})");
  EXPECT_EQ(text(ipc_.call(3, "app_get_hardware_acceleration")), R"({"id":3,"ok":false})");
  EXPECT_EQ(text(ipc_.call(4, "app_get_hardware_acceleration_active")), R"({"id":4,"ok":true})");
  // The file is compared as exact text: indented by two spaces and without a newline at its end.
  EXPECT_EQ(read_file(appdata_ / "tr.veltrom.desktop.kesto/app_settings.json"),
            "{\n  \"hardwareAcceleration\": false\n}");
  // The process is ended first, so that its standard error and its log file are complete when they
  // are read below.
  ipc_.close_stdin();
  EXPECT_EQ(ipc_.wait(), 0);
  // Log lines went to standard error (and the log file), never to the protocol's output.
  EXPECT_NE(ipc_.stderr_text().find("INFO veltrom_desktop_kesto_lib: veltrom kesto core initializing "
                                    "app_id=\"tr.veltrom.desktop.kesto\" phase=\"1.3\""),
            std::string::npos)
      << ipc_.stderr_text();
  EXPECT_NE(read_file(appdata_ / "tr.veltrom.desktop.kesto/veltrom.log").find("veltrom kesto core initializing"),
            std::string::npos);

  // The next run uses the stored value.
  IpcProcess next({.env = {{"APPDATA", appdata_.path().string()}}});
  EXPECT_EQ(text(next.call(1, "app_get_hardware_acceleration_active")), R"({"id":1,"ok":false})");
}

// With no main window, closing still succeeds, while the other commands report the window as
// unavailable.
TEST_F(VeltromIpc, WindowCommandsAnswerAsWithoutAMainWindow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"window_close", R"("ok":null)"},
      {"window_minimize", R"("err":"window unavailable")"},
      {"window_get_state", R"("err":"window unavailable")"},
      {"window_maximize_toggle", R"("err":"window unavailable")"},
      {"window_splash_done", R"("err":"window unavailable")"},
  };
  std::int64_t id = 0;
  // The second half of a pair is the answer's member after the id, key included, because one case
  // is `ok` and the others are `err`.
  for (const auto& [cmd, answer] : cases) {
    ++id;
    EXPECT_EQ(text(ipc_.call(id, cmd)), "{\"id\":" + std::to_string(id) + "," + answer + "}") << cmd;
  }
}

// A line that is no request is refused; the answer carries the line's id whenever one integer
// `id` can still be read from it.
TEST_F(VeltromIpc, LinesThatAreNoRequestAreRefusedWithTheirIdWhenItShows) {
  struct Case {
    std::string line;
    std::string answer;
  };
  // Columns count from 1 and name the offending character: in the line with id 20 the brace that
  // stands where a value should be is character 32. When the text ends too early, the column is
  // the length of the line, 18 for the line with id 21. An `id` inside `args` or inside a string
  // is not the request's id, two ids give null, and so does 28, which is followed by neither a
  // comma nor a brace. Keys repeated inside `args` are not refused: id 14 gets as far as the
  // command lookup.
  const std::vector<Case> cases = {
      {"xyz", R"({"id":null,"err":"invalid request: expected value at line 1 column 1"})"},
      {"[1]", R"({"id":null,"err":"invalid request: a request is a JSON object"})"},
      {R"({"cmd":"app_get_hardware_acceleration"})", R"({"id":null,"err":"invalid request: `id` must be an integer"})"},
      {R"({"id":1.5,"cmd":"x"})", R"({"id":null,"err":"invalid request: `id` must be an integer"})"},
      {R"({"id":7})", R"({"id":7,"err":"invalid request: `cmd` must be a string"})"},
      {R"({"id":8,"cmd":"x","window":3})", R"({"id":8,"err":"invalid request: `window` must be a string"})"},
      // Keys of the request given twice.
      {R"({"id":1,"id":2,"cmd":"x"})", R"({"id":null,"err":"invalid request: duplicate key `id`"})"},
      {R"({"id":10,"cmd":"app_get_hardware_acceleration","cmd":"app_set_hardware_acceleration"})",
       R"({"id":10,"err":"invalid request: duplicate key `cmd`"})"},
      {R"({"id":11,"cmd":"app_set_hardware_acceleration","args":{"enabled":true},"args":{"enabled":false}})",
       R"({"id":11,"err":"invalid request: duplicate key `args`"})"},
      {R"({"id":12,"cmd":"x","window":"main","window":"okey-game"})",
       R"({"id":12,"err":"invalid request: duplicate key `window`"})"},
      {R"({"id":13,"cmd":"x","bytes":true,"bytes":false})",
       R"({"id":13,"err":"invalid request: duplicate key `bytes`"})"},
      {R"({"id":14,"cmd":"x","args":{"id":1,"id":2}})", R"({"id":14,"err":"Command x not found"})"},
      // Lines that are no JSON text.
      {R"({"id":20,"cmd":"x","args":{"a":}})",
       R"({"id":20,"err":"invalid request: expected value at line 1 column 32"})"},
      {R"({"id":21,"cmd":"x")",
       R"({"id":21,"err":"invalid request: EOF while parsing an object at line 1 column 18"})"},
      {R"( { "cmd" : "x,}" , "id" : -22 ,, })",
       R"({"id":-22,"err":"invalid request: key must be a string at line 1 column 32"})"},
      {R"({"id":"23","cmd":)", R"({"id":null,"err":"invalid request: EOF while parsing a value at line 1 column 17"})"},
      {R"({"id":24,"id":25,"cmd":)",
       R"({"id":null,"err":"invalid request: EOF while parsing a value at line 1 column 23"})"},
      {R"({"args":{"id":26},"cmd":)",
       R"({"id":null,"err":"invalid request: EOF while parsing a value at line 1 column 24"})"},
      {R"({"a":"\"id\":27,","cmd":)",
       R"({"id":null,"err":"invalid request: EOF while parsing a value at line 1 column 24"})"},
      {R"({"id":28 "cmd":"x"})", R"({"id":null,"err":"invalid request: expected `,` or `}` at line 1 column 10"})"},
  };
  for (const auto& c : cases) {
    // The answer is read as the next raw line instead of by id, since many of these answers carry
    // a null id. That works because each line is answered before the next one is sent.
    ipc_.send(c.line);
    auto line = ipc_.read_line();
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(*line, c.answer) << c.line;
  }
  // The process goes on.
  EXPECT_EQ(text(ipc_.call(9, "no_such_command")), R"({"id":9,"err":"Command no_such_command not found"})");
}

// Blank lines (only spaces, tabs and carriage returns) are skipped without an answer: the next
// line's answer is the first to come.
TEST_F(VeltromIpc, BlankLinesAreSkippedWithoutAnAnswer) {
  for (const char* blank : {"", " ", "\t", "\r", " \t \r", "\r\r", "  \t"}) ipc_.send(blank);
  ipc_.send("xyz");
  EXPECT_EQ(ipc_.read_line(), R"({"id":null,"err":"invalid request: expected value at line 1 column 1"})");
  EXPECT_EQ(text(ipc_.call(1, "app_get_hardware_acceleration_active")), R"({"id":1,"ok":true})");
}

// A request line may be 64 MiB long; the rest of a longer line is skipped unread, and the line is
// refused with its id.
TEST_F(VeltromIpc, LinesLongerThan64MiBAreRefused) {
  // 64 shifted left by 20 bits is 67,108,864 bytes.
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  // Makes a valid request of exactly `length` bytes: the head, then as many letters as leave room
  // for the two closing characters. `length` must be at least the head's size plus 2, or the
  // unsigned subtraction wraps around. The padding sits in `args`, which this command ignores.
  auto line_of = [](std::int64_t id, std::size_t length) {
    std::string head =
        "{\"id\":" + std::to_string(id) + ",\"cmd\":\"app_get_hardware_acceleration_active\",\"args\":\"";
    std::string line = head;
    line.append(length - head.size() - 2, 'a');
    line += "\"}";
    return line;
  };
  // The limit is inclusive: a line of exactly kLimit bytes is answered as usual, and one byte more
  // is refused.
  ipc_.send(line_of(1, kLimit));
  EXPECT_EQ(text(ipc_.answer(1)), R"({"id":1,"ok":true})");
  ipc_.send(line_of(2, kLimit + 1));
  EXPECT_EQ(text(ipc_.answer(2)), R"({"id":2,"err":"invalid request: the line is longer than 64 MiB"})");
  // Shows that the long line was skipped up to its end. A remainder left in the input would be
  // taken for the next request.
  EXPECT_EQ(text(ipc_.call(3, "app_get_hardware_acceleration_active")), R"({"id":3,"ok":true})");
}

// The input is closed before a single answer is read, so requests already sent must survive the
// end of input.
TEST_F(VeltromIpc, EndOfInputAnswersEverythingThenExitsZero) {
  std::string batch;
  for (int i = 1; i <= 200; ++i) {
    batch += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"no_such_command\"}\n";
  }
  // `send` is handed text without a final newline everywhere else, so the batch drops its last one
  // too.
  batch.pop_back();
  ipc_.send(batch);
  ipc_.close_stdin();
  for (int i = 1; i <= 200; ++i) EXPECT_NE(ipc_.answer(i).find("err"), nullptr) << i;
  EXPECT_FALSE(ipc_.read_line().has_value());  // the end of its output, nothing more
  EXPECT_EQ(ipc_.wait(), 0);
}

// Needs an async command that answers without the network; the first one registered serves.
TEST_F(VeltromIpc, ThousandConcurrentAsyncCallsAreEachAnsweredOnce) {
  // Looks for a command that exists. A \"not found\" error moves on to the next candidate; any
  // other answer, another error included, is good enough, because the test only compares it with
  // later answers to the same command.
  std::string cmd;
  json::Value first_answer;
  std::int64_t id = 0;
  for (std::string candidate : {"okey_bot_view", "auth_session_status", "auth_socket_access_token"}) {
    json::Value a = ipc_.call(++id, candidate);
    const json::Value* err = a.find("err");
    if (err == nullptr || err->as_string().find("not found") == std::string::npos) {
      cmd = candidate;
      first_answer = a;
      break;
    }
  }
  if (cmd.empty()) GTEST_SKIP() << "no async command without network is registered yet";
  const json::Value* ok = first_answer.find("ok");
  // The first answer without its id becomes the pattern for the others, so the command must answer
  // the same each time it is called.
  const std::string expected = ok ? "\"ok\":" + text(*ok) : "\"err\":" + text(*first_answer.find("err"));

  constexpr int kCalls = 1000;
  std::string batch;
  // The search above has used up ids, so the batch starts after them. If the first candidate
  // served, `id` is 1 and the batch runs from 2 to 1001.
  const std::int64_t first = id + 1;
  for (int i = 0; i < kCalls; ++i) batch += "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"" + cmd + "\"}\n";
  batch.pop_back();
  // One write carries the whole batch and the input closes right behind it, so calls can still be
  // under way when the end of input is seen.
  ipc_.send(batch);
  ipc_.close_stdin();
  // `answer` refuses a second answer for an id; after the last one nothing more comes before the
  // end of its output.
  for (std::int64_t k = first; k <= id; ++k) {
    EXPECT_EQ(text(ipc_.answer(k)), "{\"id\":" + std::to_string(k) + "," + expected + "}");
  }
  EXPECT_FALSE(ipc_.read_line().has_value());
  EXPECT_EQ(ipc_.wait(), 0);
}

TEST(VeltromIpcOptions, OptionsOfToolsAreAcceptedAndWrongOnesRefused) {
  // Refused values stop the program before it starts, with exit status 2, the reason and the
  // usage on standard error, and nothing else written (no log line).
  struct Case {
    std::vector<std::string> args;
    // 0 stands for accepted options, where the process ends by itself once its input is closed; 2
    // stands for refused ones.
    int exit_code;
    std::string error;  // on standard error after "veltrom-ipc: ", before the usage
  };
  TempDir appdata;
  const std::string pem = FakeService::ca_file().string();
  const std::string no_certificate = (appdata / "no-certificate.pem").string();
  // Has the markers of a certificate with nothing between them, so it is counted as a certificate
  // that cannot be loaded. The next file has no markers at all and gets a different reason.
  std::ofstream(no_certificate) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  const std::string no_pem = (appdata / "no-pem.pem").string();
  std::ofstream(no_pem) << "not a certificate\n";
  const std::string empty = (appdata / "empty.pem").string();
  std::ofstream(empty).close();
  // This path is left without a file on purpose.
  const std::string missing = (appdata / "missing.pem").string();
  const std::string key = GrantSigner().public_key_hex();
  // What a refused value of an option is answered with.
  auto refused = [](std::vector<std::string> args, const std::string& why) {
    // The text must be built before `args` is moved from on the next line. With `--roster-key` and
    // `xyz` it reads: --roster-key \"xyz\": followed by the reason. At least two arguments are
    // needed.
    std::string error = args[0] + " \"" + args[1] + "\": " + why;
    return Case{std::move(args), 2, std::move(error)};
  };
  const std::string not_an_origin =
      "not an origin of the form https://127.0.0.1[:port] (no path, query, user part or final /)";
  const std::string no_port = "the port must be 1 to 65535";
  const std::string not_a_key = "not an Ed25519 public key as 64 hexadecimal digits";
  const std::string not_here = "not an address of this machine";
  const std::string final_dot = "the host ends with a dot; write it without the final dot";
  const std::string empty_label = "the host has an empty label (a dot at its start or two dots in a row)";
  // Some values break several rules at once, and the case fixes which reason wins: a final dot or
  // an empty label is reported before the final slash or the user part. A percent-encoded dot at
  // the end counts as a final dot. Port zeros don't help, as 00 is still port 0. The shortened key
  // has 62 digits instead of 64. Two of the ICE addresses come from ranges reserved for
  // documentation, so no machine should own them.
  const std::vector<Case> cases = {
      {{"--api-base", "https://127.0.0.1:9", "--ca-file", pem, "--credential-store", "memory", "--roster-key", key},
       0,
       ""},
      {{"--api-base", "https://[::1]", "--ice-address", "127.0.0.1"}, 0, ""},
      // Scheme and host in any letter case.
      {{"--api-base", "HTTPS://127.0.0.1:8443"}, 0, ""},
      {{"--api-base", "https://LOCALHOST:8443"}, 0, ""},
      {{"--api-base", "Https://LocalHost"}, 0, ""},
      {{"--credential-store", "secret-service"}, 0, ""},
      refused({"--credential-store", "plain"}, "takes secret-service or memory"),
      {{"--api-base"}, 2, "--api-base needs a value"},
      {{"--verbose"}, 2, "unknown option --verbose"},
      refused({"--api-base", "not-a-url"}, "not an absolute URL with a host"),
      refused({"--api-base", "http://127.0.0.1:8080"}, "the REST client speaks https only, not http"),
      refused({"--api-base", "HTTP://127.0.0.1:8080"}, "the REST client speaks https only, not http"),
      refused({"--api-base", "https://127.0.0.1:9/"}, not_an_origin),
      refused({"--api-base", "https://127.0.0.1:9/v1"}, not_an_origin),
      refused({"--api-base", "https://u@127.0.0.1"}, not_an_origin),
      refused({"--api-base", "https://127.1:9"}, not_an_origin),
      refused({"--api-base", "https://127.0.0.1:"}, not_an_origin),
      refused({"--api-base", "https://%31%32%37.0.0.1"}, not_an_origin),
      refused({"--api-base", "https://127.0.0.1:0"}, no_port),
      refused({"--api-base", "https://127.0.0.1:00"}, no_port),
      refused({"--api-base", "https://127.0.0.1:65536"}, no_port),
      refused({"--api-base", "https://[::1]:0"}, no_port),
      refused({"--api-base", "https://localhost.:9"}, final_dot),
      refused({"--api-base", "https://127.0.0.1.:9"}, final_dot),
      refused({"--api-base", "https://LocalHost."}, final_dot),
      refused({"--api-base", "https://localhost.:9/"}, final_dot),
      refused({"--api-base", "https://u@localhost.:9"}, final_dot),
      refused({"--api-base", "https://localhost%2E"}, final_dot),
      refused({"--api-base", "https://a..b"}, empty_label),
      refused({"--api-base", "https://.example.com"}, empty_label),
      refused({"--api-base", "https://Example..COM:9/"}, empty_label),
      refused({"--ca-file", missing}, "No such file or directory (os error 2)"),
      refused({"--ca-file", appdata.path().string()}, "Is a directory (os error 21)"),
      refused({"--ca-file", empty}, "the file is empty"),
      refused({"--ca-file", no_certificate}, "certificate 1 of 1 cannot be loaded"),
      refused({"--ca-file", no_pem}, "no PEM certificate in it can be loaded"),
      refused({"--roster-key", "xyz"}, not_a_key),
      refused({"--roster-key", key.substr(2)}, not_a_key),
      refused({"--roster-key", std::string(64, '0')}, not_a_key),  // no point of the curve
      refused({"--ice-address", "bogus"}, "not an IP address"),
      refused({"--ice-address", "192.0.2.1"}, not_here),
      refused({"--ice-address", "2001:db8::1"}, not_here),
      refused({"--ice-address", "0.0.0.0"}, not_here),
      refused({"--ice-address", "fe80::1%no-such-if"}, "no interface of this machine is named no-such-if"),
      refused({"--ice-address", "::1%no-such-if"}, "no interface of this machine is named no-such-if"),
      refused({"--ice-address", "fe80::1%"}, "the scope is empty"),
      refused({"--ice-address", "fe80::1%0"}, "no interface of this machine has the index 0"),
      refused({"--ice-address", "127.0.0.1%lo"}, "an IPv4 address takes no scope"),
      refused({"--ice-address", "127.0.0.1%1"}, "an IPv4 address takes no scope"),
  };
  for (const auto& c : cases) {
    IpcProcess ipc({.args = c.args, .env = {{"APPDATA", appdata.path().string()}}});
    // An accepted process would otherwise wait for requests, and the wait below would not end.
    ipc.close_stdin();
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(ipc.wait(), c.exit_code) << shown;
    if (c.exit_code == 2) {
      // Read after the wait, when the process has written all it will write. The whole text is
      // compared, so a log line before or after the reason fails the case.
      EXPECT_EQ(ipc.stderr_text(),
                "veltrom-ipc: " + c.error + "\nusage: veltrom-ipc [OPTION VALUE]...\n(--help lists the options)\n")
          << shown;
      EXPECT_EQ(ipc.read_line(), std::nullopt) << shown;  // nothing on the protocol's output
    }
  }
}

// A CA file is taken only when the REST client can load all of it, as libcurl loads the text it
// is handed: read from a regular file (nothing waits on a pipe or reads a device), at most
// 8,000,000 bytes and 2,000 certificates and revocation lists, every PEM block loadable. Any
// other is refused at once, before anything is logged; one that is taken verifies the fake
// service, and a sign-in goes through.
TEST(VeltromIpcOptions, ACaFileIsTakenOnlyWhenTheClientCanLoadAllOfIt) {
  FakeService api;
  // The user has nothing but an id, so the other user fields of the answer expected below are
  // null.
  api.on("POST", "/auth/login",
         Reply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}, {"sessionId", 1}, {"user", {{"id", 5}}}}));
  TempDir files;
  const std::string good = FakeService::ca_pem();
  const std::string builtin(session::http::builtin_trust_anchors());
  const std::string end_line = "-----END CERTIFICATE-----\n";
  // Cuts the first certificate out of the built-in bundle, its end line included, to have a valid
  // certificate that is not the fake service's.
  const std::string other = builtin.substr(0, builtin.find(end_line) + end_line.size());
  // A certificate whose content is no certificate: its first bytes are no DER sequence.
  const std::string body_start = "-----BEGIN CERTIFICATE-----\n";
  std::string damaged = good;
  // Four base64 characters stand for three bytes, so overwriting exactly four changes the first
  // three bytes and leaves the decoding of the rest as it was.
  damaged.replace(body_start.size(), 4, "AAAA");
  // The cut removes the end line. Such a block still counts as a certificate, as the \"2 of 2\"
  // expected below shows.
  const std::string truncated = good.substr(0, good.size() / 2);
  std::string crlf = other + good;
  // The insertion pushes the newline one place on, so the search goes on two places further. The
  // first newline is at 27: it moves to 28 behind the new carriage return, and the search resumes
  // at 29. Resuming at 28 would find the same newline forever.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, 1, '\r');
  }
  // Lines outside the blocks are skipped, as comments are.
  auto padded = [&good](std::size_t size) {
    // Grows the text by lines of 99 signs and a newline, 100 bytes each, and shortens the last one
    // to hit `size` exactly: with 37 bytes missing it adds 36 signs and the newline. The limit can
    // thus be tested to the byte. `size` must not be below the certificate's own length.
    std::string text = good;
    while (text.size() < size) text += std::string(std::min<std::size_t>(99, size - text.size() - 1), '#') + "\n";
    return text;
  };
  // The pipe and the socket are created under the names of their cases, which is how the loop
  // below finds them. Nobody writes to the pipe, so a process that opened it for reading in the
  // ordinary way would hang.
  ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
  make_socket_file(files / "socket");
  // One certificate of the service plus this many others gives 2,001, one too many; the case at
  // the limit therefore takes one fewer.
  const std::size_t most = session::http::kMaxTrustAnchorCertificates;

  struct Case {
    // Serves as the file's name inside `files` as well as the label in failures, so it must be
    // unique and contain no slash.
    std::string name;
    std::optional<std::string> content;  // none: the file is made above, or is a path of its own
    std::optional<std::string> refusal;  // none: taken
    // Set only for a file outside `files`; an empty path means the one made from `name`.
    std::string path = {};
  };
  const std::string not_regular = "not a regular file (a pipe, a device or a socket)";
  const std::string too_large = "more than 8,000,000 bytes, the most the client loads";
  // In the accepted bundles the service's certificate comes last, follows a key, has CRLF line
  // ends or is padded, and each time it must still verify the service. The refused ones with a
  // good first certificate show that a loadable beginning is not enough. Positions count from 1
  // over the whole file: the unreadable key between two good certificates is reported as 2 of 3.
  std::vector<Case> cases = {
      {"good+good", other + good, std::nullopt},
      {"key+cert", FakeService::new_key_pem() + good, std::nullopt},
      {"crlf", crlf, std::nullopt},
      {"8,000,000 bytes", padded(8'000'000), std::nullopt},
      {"dev-zero", std::nullopt, not_regular, "/dev/zero"},
      {"fifo", std::nullopt, not_regular},
      {"9 MB", padded(9'000'000), too_large},
      {"good+damaged", good + damaged, "certificate 2 of 2 cannot be loaded"},
      {"good+truncated", good + truncated, "certificate 2 of 2 cannot be loaded"},
      {"socket", std::nullopt, not_regular},
      {"a key that cannot be read", good + FakeService::unreadable_key_pem() + other,
       "certificate 2 of 3: its key cannot be read"},
      {"one more", good + FakeService::other_roots_pem(most),
       "2,001 certificates and revocation lists, more than the 2,000 the client can load in time"},
      // libcurl puts revocation lists into its store beside the certificates, at the same cost.
      {"revocation lists beyond", good + FakeService::revocation_lists_pem(most),
       "2,001 certificates and revocation lists, more than the 2,000 the client can load in time"},
  };
  // A sign-in through a bundle at the limit; a sanitizer build loads it slower than the request
  // may take.
  if (!kSanitized) cases.push_back({"as many as the client loads", good + FakeService::other_roots_pem(most - 1)});
  // The sign-in may take the request's whole time limit, within which libcurl loads the bundle
  // for its connection; the process's start and the command around the request get the usual
  // wait on top.
  const auto answer_wait = std::chrono::milliseconds(session::http::kJsonClientTimeout) + kHangBound;
  std::int64_t id = 0;
  for (const Case& c : cases) {
    const std::string path = !c.path.empty() ? c.path : (files / c.name).string();
    // Binary mode keeps the bytes as they are, which the line-end and size cases depend on.
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    // A new directory for each case, so that the check for a missing log folder can't be upset by
    // an earlier case that was accepted.
    TempDir appdata;
    IpcProcess ipc({.args = {"--api-base", api.base_url(), "--ca-file", path, "--credential-store", "memory"},
                    .env = {{"APPDATA", appdata.path().string()}}});
    if (c.refusal) {
      ipc.close_stdin();
      EXPECT_EQ(ipc.wait(), 2) << c.name;
      EXPECT_EQ(ipc.stderr_text(), "veltrom-ipc: --ca-file \"" + path + "\": " + *c.refusal +
                                       "\nusage: veltrom-ipc [OPTION VALUE]...\n(--help lists the options)\n")
          << c.name;
      EXPECT_EQ(ipc.read_line(), std::nullopt) << c.name;
      EXPECT_FALSE(std::filesystem::exists(appdata / "tr.veltrom.desktop.kesto")) << c.name;  // no log
      continue;
    }
    // The service is shared by the cases, so its count is compared before and after. One request
    // more shows that the answer came through a verified connection to the service.
    const std::size_t before = api.count("POST", "/auth/login");
    ++id;
    // The outer `args` belongs to the request and the inner one is the command's own parameter of
    // that name.
    EXPECT_EQ(text(ipc.call(id, "auth_login", R"({"args":{"email":"d@v.com","password":"pw"}})", answer_wait)),
              "{\"id\":" + std::to_string(id) +
                  R"(,"ok":{"accessRestriction":null,"ok":true,"sessionId":1,"user":{"avatar":null,)"
                  R"("avatarPoster":null,"displayName":null,"email":null,"id":5,"username":null}}})")
        << c.name;
    EXPECT_EQ(api.count("POST", "/auth/login"), before + 1) << c.name;
    ipc.close_stdin();
    EXPECT_EQ(ipc.wait(), 0) << c.name;
  }
}

// The origin the REST client uses is the lower-case one, whatever the letter case and the zeros
// of the port it was given in: the service sees it in the Host header.
TEST(VeltromIpcOptions, TheApiBaseIsUsedInItsLowerCaseForm) {
  FakeService api;
  api.on("POST", "/auth/login", Reply::json(401, {{"message", "no"}}));
  const std::string port = std::to_string(api.port());
  TempDir appdata;
  std::int64_t id = 0;
  // The second form puts two zeros before the port: 8443 would be given as 008443 and must arrive
  // as 8443.
  for (const std::string& base : {"HTTPS://LOCALHOST:" + port, "Https://LocalHost:00" + port}) {
    IpcProcess ipc(
        {.args = {"--api-base", base, "--ca-file", FakeService::ca_file().string(), "--credential-store", "memory"},
         .env = {{"APPDATA", appdata.path().string()}}});
    // The sign-in is turned away with 401 and its answer ignored; the request only has to reach
    // the service.
    ipc.call(++id, "auth_login", R"({"args":{"email":"d@v.com","password":"pw"}})");
    // Each round sends one request, so the count equals `id`. This must hold before the last
    // request is read, since back() on an empty list is undefined.
    ASSERT_EQ(api.request_count(), static_cast<std::size_t>(id)) << base;
    EXPECT_EQ(api.requests().back().header("host"), "localhost:" + port) << base;
    ipc.close_stdin();
    EXPECT_EQ(ipc.wait(), 0);
  }
}

// The input is left open: with --help the program has to end by itself, and the loop stops at the
// end of its output.
TEST(VeltromIpcOptions, HelpNamesEveryOptionOnALineOfItsOwn) {
  IpcProcess ipc({.args = {"--help"}});
  std::vector<std::string> lines;
  while (auto line = ipc.read_line()) lines.push_back(*line);
  EXPECT_EQ(ipc.wait(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("usage: veltrom-ipc")) << lines.front();
  for (std::string_view flag :
       {"--api-base URL ", "--ca-file PEM ", "--credential-store KIND ", "--roster-key HEX ", "--update-feed URL ",
        "--update-pubkey BASE64 ", "--update-executable PATH ", "--ice-address IP ", "--help, -h "}) {
    // A line counts when it starts with two spaces and the flag and has a description after them.
    // The flag's final space keeps a longer value name from matching. `--ca-file PEM ` has 14
    // characters, so the search for a description starts at 16; if only spaces follow,
    // find_first_not_of gives npos, which is not below the line's size.
    auto names = [flag](const std::string& line) {
      return line.starts_with("  " + std::string(flag)) && line.find_first_not_of(' ', 2 + flag.size()) < line.size();
    };
    EXPECT_EQ(std::ranges::count_if(lines, names), 1) << flag;
  }
  // An option added to the program's help fails here until the list above and this number are
  // extended.
  EXPECT_EQ(lines.size(), 11u);  // the usage, one line about the program, nine options
}

}  // namespace
}  // namespace veltrom::test

// The embedded front end in a real WebKit web view: served through the app scheme with its
// content security policy, the page mounted, the prototype frozen.

#include "assets/serve.hpp"
#include "shell_gtk/gui_harness.hpp"

namespace veltrom::test {
namespace {

using nlohmann::json;
using shell_gtk::GtkShell;
using shell_gtk::IpcCall;

// Gives each test a shell of its own with the page loaded and ready, so a test may change the page
// or emit events without affecting the next one.
class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    shell_gtk::ShellOptions options;
    options.assets = assets::embedded_asset_provider();
    // The session query is answered here with a fixed signed-out reply, so the page needs no back
    // end. Other commands go on to the plugin handler, whose result tells the shell whether the
    // command was known.
    options.invoke = [plugins = commands_.invoke()](const IpcCall& call) {
      if (call.command != "auth_session_status") return plugins(call);
      call.reply->resolve(R"({"state":"unauthenticated","authenticated":false,"user":null})");
      return true;
    };
    shell_ = std::make_unique<GtkShell>(std::move(options));
    // Attached once the shell exists but before the window does, so that it is in place when the
    // page makes its first calls.
    commands_.attach(*shell_);
    auto main = shell_gtk::main_window_options();
    main.visible = true;
    ASSERT_TRUE(shell_->create_window(main).has_value());
    ASSERT_TRUE(wait_loaded(*shell_, "main"));
    // Loading alone is not enough: an event emitted before the page listens would be missed. The
    // optional chaining lets this poll run before the elements exist instead of throwing.
    ASSERT_TRUE(becomes(
        "the page listening for events and showing the session",
        [&] {
          return js(
              "return [document.getElementById('last-event')?.dataset.listening, "
              "document.getElementById('session')?.dataset.ready];");
        },
        std::string(R"(["true","true"])")));
  }

  // The body is run as a function, and what it returns comes back as JSON text; that is why
  // expected strings carry their own quotes.
  std::string js(const std::string& body) { return run_js(*shell_, "main", body); }

  // Declared before shell_, so it is destroyed after it and outlives the shell it is attached to.
  ShellDispatch commands_;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(FrontendTest, PageMountsTheProductNameTheSessionAndFollowsEvents) {
  EXPECT_EQ(js("return document.title;"), "\"Veltrom\"");
  EXPECT_EQ(js("return document.documentElement.lang;"), "\"tr\"");
  EXPECT_EQ(js("return document.querySelector('#app h1').textContent;"), "\"Veltrom\"");
  EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor;"), "\"rgb(9, 12, 23)\"");
  // The word after the colon is the state from the fixed reply in SetUp, so this shows that the
  // command's answer reached the page.
  EXPECT_EQ(js("return document.getElementById('session').textContent;"), "\"Oturum: unauthenticated\"");

  // The payload is JSON, here the bare value true. A data attribute holds only text, so it is read
  // back below as a quoted string. The event reaches the page some time later, hence the polling.
  shell_->emit("ptt-state", "true");
  EXPECT_TRUE(becomes(
      "the last event the page shows", [&] { return js("return document.getElementById('last-event').textContent;"); },
      std::string(R"("ptt-state")")));
  EXPECT_EQ(js("return document.getElementById('last-event').dataset.payload;"), "\"true\"");
}

TEST_F(FrontendTest, PolicyRefusesForeignScriptsInlineScriptsAndEval) {
  // The listener is added before anything is tried, so no violation goes unheard. Violation events
  // arrive later than the refusals themselves, so the script waits for two of them before it
  // returns. If evaluation were allowed, the results would be "2" and "3" instead of an error
  // name.
  std::string r = js(R"JS(
    const blocked = [];
    document.addEventListener('securitypolicyviolation', e => blocked.push(e.violatedDirective + ' ' + e.blockedURI));
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.body.appendChild(inline);
    const foreign = document.createElement('script');
    foreign.src = 'https://example.com/x.js';
    const failed = new Promise(res => { foreign.onerror = () => res('error'); foreign.onload = () => res('loaded'); });
    document.body.appendChild(foreign);
    let evalResult;
    try { evalResult = String(eval('1 + 1')); } catch (e) { evalResult = e.name; }
    let fnResult;
    try { fnResult = String(new Function('return 3')()); } catch (e) { fnResult = e.name; }
    const foreignResult = await failed;
    while (blocked.length < 2) await new Promise(res => setTimeout(res, 10));
    return {inlineRan: window.inlineRan === true, foreign: foreignResult, evalResult, fnResult,
            blocked: blocked.map(b => b.split(' ')[0]).sort()};
  )JS");
  // With exceptions turned off, bad text gives a discarded value, which is not an object, so the
  // check below fails and prints the raw text.
  auto v = json::parse(r, nullptr, false);
  ASSERT_TRUE(v.is_object()) << r;
  EXPECT_EQ(v["inlineRan"], false);
  EXPECT_EQ(v["foreign"], "error");
  EXPECT_EQ(v["evalResult"], "EvalError");
  EXPECT_EQ(v["fnResult"], "EvalError");
  // At least two, for the inline and the foreign script; refused evaluations may be reported as
  // well.
  EXPECT_GE(v["blocked"].size(), 2u) << r;
}

TEST_F(FrontendTest, ObjectPrototypeIsFrozenBeforeThePageRuns) {
  EXPECT_EQ(js("return Object.isFrozen(Object.prototype);"), "true");
  // Outside strict mode, assigning to a frozen object does nothing and raises no error, so a fresh
  // object is asked whether it inherited the property. The strict variant below must throw
  // instead.
  EXPECT_EQ(js("try { Object.prototype.polluted = 1; } catch (e) {} return ({}).polluted === undefined;"), "true");
  EXPECT_EQ(js("'use strict'; try { Object.prototype.polluted = 1; return 'assigned'; } catch (e) { return e.name; }"),
            "\"TypeError\"");
}

TEST_F(FrontendTest, ServedPagesCarryThePolicyHeaderScriptsDoNot) {
  // Fetched from the page itself, so the answer passes through the web view's scheme handler.
  std::string r = js(R"JS(
    const page = await fetch('/index.html?x=1#y');
    const script = await fetch('/assets/index.js?v=1');
    return {page: page.headers.get('Content-Security-Policy'), script: script.headers.get('Content-Security-Policy'),
            status: [page.status, script.status]};
  )JS");
  auto v = json::parse(r, nullptr, false);
  ASSERT_TRUE(v.is_object()) << r;
  EXPECT_EQ(v["status"], json::parse("[200,200]"));
  ASSERT_TRUE(v["page"].is_string()) << r;
  EXPECT_NE(v["page"].get<std::string>().find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);
  // Every script source listed in the embedded tables must appear in the header as served, so a
  // table entry that never reached the policy shows up here by its text.
  for (const auto& s : assets::embedded_assets().tables().script_sources) {
    EXPECT_NE(v["page"].get<std::string>().find(std::string(s.text)), std::string::npos) << s.text;
  }
  // headers.get returns null when a header is absent, so this means no policy was sent, not an
  // empty one.
  EXPECT_TRUE(v["script"].is_null()) << r;
}

}  // namespace
}  // namespace veltrom::test

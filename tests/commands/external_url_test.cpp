/*
 * Checks which URLs may be handed to the system browser, first through the checking function alone
 * and then through the `open_external_url` command. The table pairs each input with either the
 * text passed on or the exact error text. The command test then runs against a fake browser that
 * records what it was asked to open, so a refusal can be told apart from an open that failed.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/external_url.hpp"

namespace {

using namespace veltrom;

TEST(ExternalUrl, OnlyHttpsOnTheAllowedHosts) {
  struct Case {
    std::string url;
    std::string outcome;  // the text handed to the browser, or the error text
  };
  const std::string at_limit = "https://veltrom.com/" + std::string(2048 - 20, 'a');
  // Accepted URLs come back trimmed but otherwise as written: `%79outube.com` matches as
  // youtube.com yet keeps its escape. A newline at the end is trimmed away, while one inside the
  // text is refused.
  const Case cases[] = {
      {"  https://veltrom.com/davet \n", "https://veltrom.com/davet"},
      {"https://www.instagram.com/" + std::string(274, 'p'), "https://www.instagram.com/" + std::string(274, 'p')},
      {"HTTPS://WWW.VELTROM.COM/A?b=C#d", "HTTPS://WWW.VELTROM.COM/A?b=C#d"},
      {"https://api.veltrom.com:8443/x", "https://api.veltrom.com:8443/x"},
      {"https://user:pw@youtube.com/", "https://user:pw@youtube.com/"},
      {"https://%79outube.com/", "https://%79outube.com/"},
      {"https://sandbox-cpp.iyzipay.com/pay", "https://sandbox-cpp.iyzipay.com/pay"},
      {at_limit, at_limit},
      {at_limit + "a", "invalid input: url too long"},
      {"", "invalid input: name must not be empty"},
      {" \u3000 ", "invalid input: name must not be empty"},
      {"https://veltrom.com/a\nb", "invalid input: name must not contain control characters"},
      {"/just/a/path", "invalid input: invalid URL"},
      {"veltrom.com", "invalid input: invalid URL"},
      {"https://", "invalid input: invalid URL"},
      {"https://veltrom.com:99999/", "invalid input: invalid URL"},
      {"https://[::1/", "invalid input: invalid URL"},
      {"http://veltrom.com/", "invalid input: only https URLs allowed"},
      {"javascript:alert(1)", "invalid input: only https URLs allowed"},
      {"file:///etc/passwd", "invalid input: only https URLs allowed"},
      {"https://evil.veltrom.com/", "invalid input: host not allowlisted"},
      {"https://veltrom.com./", "invalid input: host not allowlisted"},
      {"https://veltrom.com.evil.io/", "invalid input: host not allowlisted"},
      {"https://127.0.0.1/", "invalid input: host not allowlisted"},
      {"https://[::1]/", "invalid input: host not allowlisted"},
      {"https://veltrom.com@evil.io/", "invalid input: host not allowlisted"},
      {"https://veltrom.com\\@evil.io/", "https://veltrom.com\\@evil.io/"},  // "\\" ends the host
      {"https://xn--vltrom-bva.com/", "invalid input: host not allowlisted"},
  };
  // One string stands for both results, so a wrongly accepted URL shows up as a mismatch against
  // the error text. The label is cut to 60 characters because some inputs exceed 2000.
  for (const auto& c : cases) {
    auto r = commands::check_external_url(c.url);
    EXPECT_EQ(r ? std::string(*r) : r.error().text(), c.outcome) << c.url.substr(0, 60);
  }
}

class OpenExternalUrl : public test::CommandTest {};

TEST_F(OpenExternalUrl, AnswersNullOnceTheBrowserWasAsked) {
  EXPECT_EQ(ok("open_external_url", R"({"url":" https://www.tiktok.com/@veltrom "})"), "null");
  EXPECT_EQ(browser->opened(), std::vector<std::string>{"https://www.tiktok.com/@veltrom"});

  EXPECT_EQ(err("open_external_url", R"({"url":"http://www.tiktok.com/"})"), "invalid input: only https URLs allowed");
  EXPECT_EQ(err("open_external_url", R"({})"),
            "invalid args `url` for command `open_external_url`: command open_external_url missing required key url");
  // The URL that follows passes the check, so the error it gets comes from the browser step,
  // marked "internal" rather than "invalid input".
  browser->set_failure("Operation not supported");
  EXPECT_EQ(err("open_external_url", R"({"url":"https://x.com/"})"),
            "internal: default URL handler failed: Operation not supported");
  // Still the single entry from the first call: the refused scheme, the missing key and the failed
  // open added nothing.
  EXPECT_EQ(browser->opened().size(), 1u);
}

}  // namespace

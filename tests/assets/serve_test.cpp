/*
 * Serves a generated asset set through EmbeddedAssetProvider and checks which file each target
 * reaches and which Content-Security-Policy travels with it. The served policy is the configured
 * one with script hashes added, so the tests compare it directive by directive against the
 * configuration. The last two tests cover the parts separately: the configured text itself, and
 * the function that sorts extra sources into their directives.
 */
#include <gtest/gtest.h>

#include "asset_fixture.hpp"
#include "assets/serve.hpp"
#include "config/security.hpp"

namespace veltrom::assets {
namespace {

using test::AssetFixture;

// Takes the first header whose name matches exactly, letter case included. An absent header gives
// nullopt, which stays distinct from a header with an empty value.
std::optional<std::string> header(const AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The directive of a policy text with this name, without the name.
std::string directive(std::string_view policy, std::string_view name) {
  // The trailing space keeps a longer name with the same start, such as script-src-elem, from
  // matching script-src.
  std::string key = std::string(name) + " ";
  std::size_t at = policy.find(key);
  if (at == std::string_view::npos) return "<absent>";
  std::size_t end = policy.find(';', at);
  // For the policy "a 'self'; b x" and the name "a", key has 2 characters, at is 0 and end is 8,
  // so 6 characters are taken: 'self'. The last directive has no semicolon behind it, and npos as
  // the length then takes the rest of the text.
  return std::string(policy.substr(at + key.size(), end == std::string_view::npos ? end : end - at - key.size()));
}

TEST(ServeEmbedded, RequestsAnswerTheirAssetOrThePage) {
  const AssetFixture& fx = test::asset_fixture();
  AssetSet set(fx.view->tables());
  EmbeddedAssetProvider provider(set, config::content_security_policy());

  struct Case {
    std::string target, file, type;
  };
  // Expected bodies are looked up by file name in the fixture, so a wrong fallback shows as a
  // differing body. One trailing slash is tolerated, as in /logo.png/, but two are not: the script
  // path ending in "//" gets index.html. Names without an extension can reach about.html or
  // docs/index.html, and escapes decode with either case of hex digit.
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/index.html?x=1#y", "index.html", "text/html"},
      {"/#/route?tab=2", "index.html", "text/html"},
      {"/no/such", "index.html", "text/html"},
      {"/INDEX.HTML", "index.html", "text/html"},
      {"/logo.png/", "logo.png", "image/png"},
      {"/badges/founding%2Dmember.svg", "badges/founding-member.svg", "image/svg+xml"},
      {"/badges/founding%2dmember.svg", "badges/founding-member.svg", "image/svg+xml"},
      {"/assets/index-Ab12_-x9.js?v=3", "assets/index-Ab12_-x9.js", "text/javascript"},
      {"/assets/index-Zz.css#x", "assets/index-Zz.css", "text/css"},
      {"/about", "about.html", "text/html"},
      {"/docs", "docs/index.html", "text/html"},
      {"/docs/", "docs/index.html", "text/html"},
      {"//index.html", "index.html", "text/html"},
      {"/bad%zz", "index.html", "text/html"},
      {"/assets/index-Ab12_-x9.js//", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = provider.serve(c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->body, fx.files.at(c.file)) << c.target;
    EXPECT_EQ(r->content_type, c.type) << c.target;
    // Only HTML answers carry the policy; scripts, styles and images must come without it.
    EXPECT_EQ(header(*r, "Content-Security-Policy").has_value(), c.file.ends_with(".html")) << c.target;
  }
}

TEST(ServeEmbedded, PagePolicyAddsEverySourceBehindTheConfiguredOnes) {
  const AssetFixture& fx = test::asset_fixture();
  AssetSet set(fx.view->tables());
  const std::string& policy = config::content_security_policy();
  EmbeddedAssetProvider provider(set, policy);

  struct Case {
    std::string target;
    std::vector<std::string> extra;  // inline-script sources of the page
  };
  const Case cases[] = {
      {"/", {}},
      {"/about.html", {assetgen::sha256_source("window.a = 1;"), assetgen::sha256_source("window.b = 2;")}},
  };
  for (const auto& c : cases) {
    auto r = provider.serve(c.target);
    ASSERT_TRUE(r.has_value());
    auto csp = header(*r, "Content-Security-Policy");
    ASSERT_TRUE(csp.has_value());
    // Order matters because the directive is compared as text: first the configured sources, then
    // those shared by the whole set, then the hashes of the page's own inline scripts in the order
    // they are listed.
    std::string expected = directive(policy, "script-src");
    for (const auto& s : fx.set->script_sources) expected += " " + s;
    for (const auto& s : c.extra) expected += " " + s;
    EXPECT_EQ(directive(*csp, "script-src"), expected) << c.target;
    EXPECT_EQ(directive(*csp, "style-src"), directive(policy, "style-src"));
    // Every other directive is the configured one, in its place.
    std::string rest_served = *csp, rest_policy = policy;
    // The 11 is the length of "script-src " with its space. Cutting the name and its sources out
    // of both texts leaves the same separators behind, so the remainders can be compared whole.
    rest_served.erase(rest_served.find("script-src"), expected.size() + 11);
    rest_policy.erase(rest_policy.find("script-src"), directive(policy, "script-src").size() + 11);
    EXPECT_EQ(rest_served, rest_policy);
  }
}

// Comparing the full text also pins the order, the spacing and the absence of a semicolon after
// the last directive.
TEST(ContentSecurityPolicy, IsTheConfiguredTwelveDirectives) {
  EXPECT_EQ(config::content_security_policy(),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval' https://challenges.cloudflare.com; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https://api.veltrom.com; "
            "media-src 'self' blob: https://api.veltrom.com; "
            "connect-src 'self' ipc: http://ipc.localhost https://*.veltrom.com wss://*.veltrom.com "
            "https://*.veltrom.com.tr wss://*.veltrom.com.tr https://challenges.cloudflare.com; "
            "font-src 'self' data:; "
            "object-src 'none'; "
            "base-uri 'self'; "
            "frame-ancestors 'none'; "
            "form-action 'self' https:; "
            "frame-src https:");
}

TEST(ContentSecurityPolicy, SourcesGoToTheirDirective) {
  // The style source sits between the two script sources, so the expected texts show that each
  // kind keeps its given order after sorting.
  const CspSource sources[] = {
      {SourceKind::script, "'sha256-A'"}, {SourceKind::style, "'sha256-S'"}, {SourceKind::script, "'sha256-B'"}};
  struct Case {
    std::string policy;
    std::span<const CspSource> sources;
    std::string expected;
  };
  // A directive the policy lacks is appended at the end and starts with the new sources alone:
  // 'self' from default-src is not copied into it. With no sources the policy comes back
  // unchanged, and an empty policy gains no leading separator.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'", sources,
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'sha256-S'"},
      {"default-src 'self'", sources, "default-src 'self'; script-src 'sha256-A' 'sha256-B'; style-src 'sha256-S'"},
      {"script-src 'self'", {}, "script-src 'self'"},
      {"", std::span<const CspSource>(sources, 1), "script-src 'sha256-A'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_sources(c.policy, c.sources), c.expected) << c.policy;
}

}  // namespace
}  // namespace veltrom::assets

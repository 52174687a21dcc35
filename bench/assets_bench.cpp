// The embedded front end served through the app scheme: index.html with its policy header, and
// a 2 MB script decompressed on every request (nothing is cached). First through the asset
// provider that the scheme handler calls, then through the scheme handler of a real web view
// (a fetch from the page; needs an X display: `make bench` runs under scripts/test-env.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "asset_build.hpp"
#include "assets/serve.hpp"
#include "config/security.hpp"
#include "shell_gtk/gui_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;

constexpr std::size_t kScriptBytes = 2 * 1024 * 1024;

// A front end whose largest script is 2 MB: code-like text with a large embedded data blob, so
// that it compresses about as well as a real audio worklet.
struct BigFrontEnd {
  BigFrontEnd() {
    auto root = dir.path() / "dist";
    std::filesystem::create_directories(root / "audio");
    test::write_text(root / "index.html", *assets::embedded_assets().get("/index.html"));
    std::mt19937 rng(7);
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string script = "const wasm = \"";
    while (script.size() < kScriptBytes * 6 / 10) script += kB64[rng() % 64];
    script += "\";\n";
    for (int i = 0; script.size() < kScriptBytes; ++i) {
      script += "export function f" + std::to_string(i) + "(x) { return x * " + std::to_string(rng() % 1000) +
                " + state[" + std::to_string(i % 97) + "]; }\n";
    }
    script.resize(kScriptBytes);
    test::write_text(root / "audio/worklet.js", script);
    set = *assetgen::build_asset_set(root);
    view = std::make_unique<assetgen::TablesView>(set);
    assets = std::make_unique<assets::AssetSet>(view->tables());
    provider = std::make_shared<assets::EmbeddedAssetProvider>(*assets, config::content_security_policy());
  }
  test::TempDir dir;
  assetgen::BuiltSet set;
  std::unique_ptr<assetgen::TablesView> view;
  std::unique_ptr<assets::AssetSet> assets;
  std::shared_ptr<assets::EmbeddedAssetProvider> provider;
};

BigFrontEnd& big() {
  static BigFrontEnd fe;
  return fe;
}

void BM_ProviderIndexHtml(benchmark::State& state) {
  auto provider = assets::embedded_asset_provider();
  for (auto _ : state) {
    auto r = provider->serve("/index.html");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ProviderIndexHtml);

void BM_Provider2MBScriptColdDecompress(benchmark::State& state) {
  auto& fe = big();
  const auto* stored = fe.assets->find("/audio/worklet.js");
  for (auto _ : state) {
    auto r = fe.provider->serve("/audio/worklet.js?v=1");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kScriptBytes));
  state.counters["stored_bytes"] = static_cast<double>(stored->size);
}
BENCHMARK(BM_Provider2MBScriptColdDecompress)->Unit(benchmark::kMillisecond);

void BM_KeyLookup(benchmark::State& state) {
  const auto& set = assets::embedded_assets();
  std::vector<std::string> keys;
  for (const auto& a : set.list()) keys.emplace_back(a.key);
  keys.emplace_back("/no/such/key");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.find(keys[i]));
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_KeyLookup);

// A web view whose app scheme serves the big front end; the page fetches through it.
struct Page {
  Page() {
    test::ensure_gtk();
    shell_gtk::ShellOptions options;
    options.assets = big().provider;
    shell = std::make_unique<shell_gtk::GtkShell>(std::move(options));
    auto main = shell_gtk::main_window_options();
    main.visible = true;
    (void)shell->create_window(main);
    test::wait_loaded(*shell, "main");
  }
  // Milliseconds the page measured for one fetch of `url`, body read to its end.
  double fetch_ms(const std::string& url) {
    std::string r = test::run_js(*shell, "main",
                                 "const t = performance.now(); const r = await fetch('" + url +
                                     "', {cache: 'no-store'}); await r.arrayBuffer(); return performance.now() - t;");
    return std::atof(r.c_str());
  }
  std::unique_ptr<shell_gtk::GtkShell> shell;
};

void scheme_fetch(benchmark::State& state, const std::string& path) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display: run under scripts/test-env.sh");
    return;
  }
  static Page page;
  int n = 0;
  for (auto _ : state) {
    double ms = page.fetch_ms(path + "?n=" + std::to_string(++n));
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_SchemeIndexHtml(benchmark::State& state) { scheme_fetch(state, "/index.html"); }
BENCHMARK(BM_SchemeIndexHtml)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Scheme2MBScriptColdDecompress(benchmark::State& state) { scheme_fetch(state, "/audio/worklet.js"); }
BENCHMARK(BM_Scheme2MBScriptColdDecompress)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();

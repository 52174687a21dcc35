// Reading and canonical writing of a 64 KiB JSON text.
#include <benchmark/benchmark.h>

#include <string>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using namespace veltrom::json;

// About 64 KiB of record-like JSON: objects with ids, texts with escapes, floats, nested lists.
std::string sample_text() {
  std::string out;
  Writer w(out);
  w.begin_array();
  // The size is tested before each record, so the last one may run past 65,336 bytes; the 200
  // spare bytes leave room for it and the closing bracket.
  for (int i = 0; out.size() < 64 * 1024 - 200; ++i) {
    w.begin_object()
        .member("t", "update")
        .member("matchId", "m-" + std::to_string(i * 7919))
        .member("seq", static_cast<std::uint64_t>(i) * 1000003u)
        .member("delta", -i)
        .member("points", i * 0.25 - 3.5)
        .member("note", "quote \" slash / tab \t \xC3\xA9")
        .key("tiles")
        .begin_array();
    // The remainder keeps values within 0 to 105, which fit the uint8_t tiles of Update. Record
    // 100 gets 100 to 105, then 0 and 1.
    for (int t = 0; t < 8; ++t) w.value((i + t) % 106);
    w.end_array().key("open").value(i % 2 == 0).end_object();
  }
  w.end_array();
  return out;
}

const std::string& text() {
  // Built on first use and then shared; the benchmarks call text() before their loops, so building
  // it is not timed.
  static const std::string t = sample_text();
  return t;
}

void BM_Parse64KiB(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    // `v` lives for one iteration, so freeing the parsed tree is timed too.
    auto v = parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Parse64KiB);

void BM_WriteCanonical64KiB(benchmark::State& state) {
  const Value v = *parse(text());
  std::string out;
  for (auto _ : state) {
    // Emptied, not recreated, so later iterations can reuse the memory the first one allocated.
    out.clear();
    write_compact(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCanonical64KiB);

// Typed target for one sample record. It has no place for `t` and `note`, so reading also meets
// members that are not asked for.
struct Update {
  std::string match_id;
  std::uint64_t seq = 0;
  std::int64_t delta = 0;
  double points = 0;
  std::vector<std::uint8_t> tiles;
  bool open = false;
};

// Parse, then read every element as a typed record.
void BM_ParseAndReadRecords64KiB(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    auto v = parse(t);
    std::vector<Update> out;
    for (const Value& e : v->as_array()) {
      Update u;
      Record r(e, "struct Update");
      r.field("matchId", u.match_id)
          .field("seq", u.seq)
          .field("delta", u.delta)
          .field("points", u.points)
          .field("tiles", u.tiles)
          .field("open", u.open);
      // The chained field calls are checked once per record, here.
      if (!r.finish()) state.SkipWithError("read failed");
      out.push_back(std::move(u));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ParseAndReadRecords64KiB);

}  // namespace

BENCHMARK_MAIN();

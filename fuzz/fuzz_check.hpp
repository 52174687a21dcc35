#pragma once

// Shared by the fuzz targets: the input as text, and the check that turns a broken property into
// a crash the fuzzer records (with the input that caused it).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run with `what` when `ok` is false.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Reads `text` (already written by one of our writers) back; a writer whose text the reader
// refuses is a fault of its own.
inline json::Value reread(std::string_view text) {
  auto again = json::parse(text);
  if (!again) {
    std::fprintf(stderr, "written text does not read back: %s\n%.*s\n", again.error().text().c_str(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return std::move(*again);
}

}  // namespace veltrom::fuzz

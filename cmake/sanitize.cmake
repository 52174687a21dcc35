# Sanitizer and fuzzing builds; every option is off in the ordinary build.
#
#   -DVELTROM_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer (make test-asan)
#   -DVELTROM_SANITIZE=thread    ThreadSanitizer (make test-tsan)
#   -DVELTROM_FUZZ=ON            libFuzzer targets of fuzz/ (make fuzz): the whole build with
#                                clang 16 (CC=clang-16 CXX=clang++-16), coverage for the fuzzer,
#                                AddressSanitizer + UndefinedBehaviorSanitizer
#
# The flags go on every target, our own and the tests', so that the instrumented code and the
# runtime agree on the layout of the standard library's containers. A sanitized build skips the
# benchmarks: their figures would mean nothing.
set(VELTROM_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (with undefined) or thread")
option(VELTROM_FUZZ "Build the libFuzzer targets of fuzz/ (needs clang)" OFF)

set(_veltrom_sanitize_flags "")
if(VELTROM_SANITIZE STREQUAL "address" OR VELTROM_FUZZ)
  # Every UBSan check ends the process at once, so a report cannot scroll by in a passing test.
  list(APPEND _veltrom_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(VELTROM_SANITIZE STREQUAL "thread")
  list(APPEND _veltrom_sanitize_flags -fsanitize=thread)
elseif(NOT VELTROM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTROM_SANITIZE must be empty, address or thread, not ${VELTROM_SANITIZE}")
endif()

if(_veltrom_sanitize_flags)
  list(APPEND _veltrom_sanitize_flags -fno-omit-frame-pointer)
  add_compile_options(${_veltrom_sanitize_flags})
  add_link_options(${_veltrom_sanitize_flags})
  # GCC's flow analysis sees the sanitizers' checks as paths on which a std::variant member is
  # destroyed uninitialised; the ordinary build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(VELTROM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTROM_FUZZ needs clang (scripts/install-fuzz-deps.sh, then "
                        "CC=clang-16 CXX=clang++-16)")
  endif()
  # Coverage for the fuzzer in every object; the engine's main() only in the targets of fuzz/.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 declares std::expected only when the compiler reports C++20 concepts at the
  # level GCC does; clang 16 implements them but reports an older value.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

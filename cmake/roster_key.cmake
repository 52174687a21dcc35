# The service's key that signs okey seat grants is a build setting of its own, so that supplying
# it leaves the builder's compiler flags alone:
#   cmake -DVELTROM_ROSTER_VERIFYING_KEY=<64 hex digits> ...
# It is checked here and written into the generated header config/roster_key.hpp; only the code
# that includes that header is rebuilt when it changes. Empty (the default): every seat grant is
# refused.

# Fails the configuration unless `key` is empty or exactly 64 hexadecimal digits.
function(veltrom_check_roster_key key)
  if(key STREQUAL "" OR key MATCHES "^[0-9a-fA-F]+$")
    string(LENGTH "${key}" length)
    if(length EQUAL 0 OR length EQUAL 64)
      return()
    endif()
  endif()
  message(FATAL_ERROR "VELTROM_ROSTER_VERIFYING_KEY must be the seat-grant signing key as 64 hexadecimal digits "
                      "(the 32-byte Ed25519 public key), without quotes or spaces; got \"${key}\"")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()  # included by a script for the check alone
endif()

set(VELTROM_ROSTER_VERIFYING_KEY "" CACHE STRING
    "Seat-grant signing key of the service: 64 hexadecimal digits (empty: every seat grant is refused)")
veltrom_check_roster_key("${VELTROM_ROSTER_VERIFYING_KEY}")
# The key once went in as a preprocessor definition among the compiler flags, which replaced the
# builder's own flags; such a definition is no longer read, and would leave the key out unseen.
foreach(flags CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE})
  string(TOUPPER "${flags}" flags)
  if("${${flags}}" MATCHES "VELTROM_ROSTER_VERIFYING_KEY")
    message(FATAL_ERROR "${flags} defines VELTROM_ROSTER_VERIFYING_KEY: pass the key as the build setting "
                        "-DVELTROM_ROSTER_VERIFYING_KEY=<64 hex digits> and keep the compiler flags as they were")
  endif()
endforeach()
set(VELTROM_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated/include")
configure_file("${PROJECT_SOURCE_DIR}/src/config/roster_key.hpp.in"
               "${VELTROM_GENERATED_INCLUDE_DIR}/config/roster_key.hpp" @ONLY)

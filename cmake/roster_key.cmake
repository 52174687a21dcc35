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
veltrom_key_setting(VELTROM_ROSTER_VERIFYING_KEY "<64 hex digits>" veltrom_check_roster_key roster_key.hpp)

# The updater's key, which verifies every update package, is a build setting of its own:
#   cmake -DVELTROM_UPDATER_PUBKEY=<standard base64 of the minisign public key file> ...
# It is checked here, as the updater reads it, and written into the generated header
# config/updater_key.hpp. Empty (the default): the release key in src/config/updater.hpp.

# The byte values (a list of numbers) of strict standard base64: whole groups of four characters,
# "=" only as the padding the last group needs, zero bits where the last character carries no
# data. NOTBASE64 when the text is not that.
function(veltrom_base64_bytes text out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${text}" length)
  math(EXPR partial "${length} % 4")
  if(length EQUAL 0 OR NOT partial EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(|=|==)$")
    set(${out} NOTBASE64 PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "=+$" "" data "${text}")
  string(LENGTH "${data}" length)
  math(EXPR last "${length} - 1")
  set(bytes "")
  set(bits 0)
  set(pending 0)  # bits of `bits` not yet given out as a byte
  foreach(i RANGE ${last})
    string(SUBSTRING "${data}" ${i} 1 c)
    string(FIND "${alphabet}" "${c}" value)
    math(EXPR bits "(${bits} << 6) | ${value}")
    math(EXPR pending "${pending} + 6")
    if(pending GREATER_EQUAL 8)
      math(EXPR pending "${pending} - 8")
      math(EXPR byte "${bits} >> ${pending}")
      list(APPEND bytes ${byte})
      math(EXPR bits "${bits} & ((1 << ${pending}) - 1)")
    endif()
  endforeach()
  if(NOT bits EQUAL 0)
    set(bytes NOTBASE64)
  endif()
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Fails the configuration unless `key` is empty or the standard base64 of a minisign public key
# file: an optional "untrusted comment:" line and one key line, the base64 of "Ed", the 8-byte
# key id and the 32-byte Ed25519 key (the key line alone is taken too, as the updater takes it).
function(veltrom_check_updater_pubkey key)
  if(key STREQUAL "")
    return()
  endif()
  set(why "")
  veltrom_base64_bytes("${key}" file)
  if(file STREQUAL "NOTBASE64")
    set(why "it is not standard base64")
  else()
    # The file's lines without their line ends ("\n", or "\r\n"), no line after a final "\n";
    # each line "L" and its byte values, "L.117.110...", so that no line is an empty text.
    set(lines "")
    set(line "L")
    foreach(byte ${file})
      if(byte EQUAL 10)
        list(APPEND lines "${line}")
        set(line "L")
      else()
        string(APPEND line ".${byte}")
      endif()
    endforeach()
    if(NOT line STREQUAL "L")
      list(APPEND lines "${line}")
    endif()
    list(TRANSFORM lines REPLACE "\\.13$" "")
    set(untrusted "L.117.110.116.114.117.115.116.101.100.32.99.111.109.109.101.110.116.58")  # "untrusted comment:"
    list(LENGTH lines line_count)
    set(key_line "")
    if(line_count EQUAL 2)
      list(GET lines 0 first)
      string(FIND "${first}." "${untrusted}." comment_at)
      if(comment_at EQUAL 0)
        list(GET lines 1 key_line)
      endif()
    elseif(line_count EQUAL 1)
      list(GET lines 0 key_line)
    endif()
    set(key_text "")
    # Only the characters of base64 and "=" become text.
    if(key_line MATCHES "^L(\\.(43|47|4[89]|5[0-7]|61|6[5-9]|[78][0-9]|90|9[7-9]|1[01][0-9]|12[0-2]))+$")
      string(REPLACE "." ";" codes "${key_line}")
      list(REMOVE_AT codes 0)
      string(ASCII ${codes} key_text)
    endif()
    set(key_bytes NOTBASE64)
    if(NOT key_text STREQUAL "")
      veltrom_base64_bytes("${key_text}" key_bytes)
    endif()
    list(LENGTH key_bytes key_length)
    if(key_text STREQUAL "")
      set(why "the decoded text is not a minisign public key file (an \"untrusted comment:\" line and a key line)")
    elseif(NOT key_length EQUAL 42 OR NOT key_bytes MATCHES "^69;100;")
      set(why "its key line is not the base64 of an Ed25519 minisign key (\"Ed\", key id, key: 42 bytes)")
    endif()
  endif()
  if(why)
    message(FATAL_ERROR "VELTROM_UPDATER_PUBKEY must be the standard base64 of the minisign public key file "
                        "(base64 -w0 release.pub), or empty for the release key; ${why}: \"${key}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()  # included by a script for the check alone
endif()

set(VELTROM_UPDATER_PUBKEY "" CACHE STRING
    "Standard base64 of the minisign public key file that verifies updates (empty: the release key)")
veltrom_key_setting(VELTROM_UPDATER_PUBKEY "<base64 of the key file>" veltrom_check_updater_pubkey updater_key.hpp)

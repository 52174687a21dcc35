# The updater key setting is accepted only as the standard base64 of a minisign public key file
# (or left empty): run as
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -P updater_key_setting.cmake
# Each case checks one value in a child run of this script (CHECK_KEY set), since a refused value
# ends the run that checks it. Key files are written as text and encoded with base64(1).
if(DEFINED CHECK_KEY)
  include(${SOURCE_DIR}/cmake/updater_key.cmake)
  veltrom_check_updater_pubkey("${CHECK_KEY}")
  return()
endif()

# The release key (src/config/updater.hpp) and another key made by minisign -G.
set(release "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzg0MUZDNkRGQ0U5REI3NApSV1IwMituOGJmeEJ5SGlMODlWal")
string(APPEND release "ZGcmhqbVR3N3M4Y3FNNUdWRW9nbXlEQ3A0czFtRUVHT2hwVgo=")
# The same bytes with bits set where the last character carries no data ("Vgp=" for "Vgo=").
string(REGEX REPLACE "Vgo=$" "Vgp=" release_stray_bits "${release}")
set(comment "untrusted comment: minisign public key FBC47E35C942D59")
set(line "RWRZLZRc40e8D7c+52MriHH3GpLLCvjJ8ECfFvUkI8jyJvwjjgv3rVSv")  # "Ed", key id, key
set(line_ED "RUR02+n8bfxByHiL89VjVFrhjmTw7s8cqM5GVEogmyDCp4s1mEEGOhpV")  # "ED" in place of "Ed"
set(line_41 "RWR02+n8bfxByHiL89VjVFrhjmTw7s8cqM5GVEogmyDCp4s1mEEGOho=")  # one byte short
set(line_43 "RWR02+n8bfxByHiL89VjVFrhjmTw7s8cqM5GVEogmyDCp4s1mEEGOhpVAA==")  # one byte more
# form | value (raw) or key file text (file, encoded here) | accepted
set(cases
  "raw||yes"
  "raw|${release}|yes"
  "file|${comment}\n${line}\n|yes"
  "file|${comment}\n${line}|yes"
  "file|${comment}\r\n${line}\r\n|yes"
  "file|${line}\n|yes"
  "file|untrusted comment: Sürüm anahtarı\n${line}\n|yes"
  "file|${comment}\n${line_ED}\n|no"
  "file|${comment}\n${line_41}\n|no"
  "file|${comment}\n${line_43}\n|no"
  "file|${comment}\n${line} \n|no"
  "file|${comment}\n\n${line}\n|no"
  "file|\n${line}\n|no"
  "file|${comment}\n${line}\n${line}\n|no"
  "file|${comment}\n|no"
  "file|trusted comment: x\n${line}\n|no"
  "raw|${comment}\n${line}\n|no"
  "raw|\"${release}\"|no"
  "raw|${release}\n|no"
  "raw| ${release}|no"
  "raw|${line}|no"
  "raw|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzg0MUZDNkRGQ0U5REI3NApSV1IwMituOGJmeEJ5SGlMODlWal|no"
  "raw|ZGcmhqbVR3N3M4Y3FNNUdWRW9nbXlEQ3A0czFtRUVHT2hwVgo|no"
  "raw|${release_stray_bits}|no")

# The values themselves, key files encoded.
file(MAKE_DIRECTORY ${WORK_DIR})
set(values "")
set(n 0)
foreach(case ${cases})
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} form)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${case}" ${after} -1 value)  # the value and "|<accepted>"
  if(form STREQUAL "file")
    string(FIND "${value}" "|" bar REVERSE)
    string(SUBSTRING "${value}" 0 ${bar} text)
    string(SUBSTRING "${value}" ${bar} -1 expected)
    math(EXPR n "${n} + 1")
    file(WRITE ${WORK_DIR}/key${n}.pub "${text}")
    execute_process(COMMAND base64 -w0 ${WORK_DIR}/key${n}.pub OUTPUT_VARIABLE value COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND value "${expected}")
  endif()
  list(APPEND values "${value}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/key_setting_cases.cmake)
veltrom_check_key_cases(${CMAKE_CURRENT_LIST_FILE} "VELTROM_UPDATER_PUBKEY must be the standard base64 of the minisign"
                        ${values})

# The seat-grant key setting is accepted only as 64 hexadecimal digits (or left empty): run as
#   cmake -DSOURCE_DIR=<source> -P roster_key_setting.cmake
# Each case checks one value in a child run of this script (CHECK_KEY set), since a refused value
# ends the run that checks it.
if(DEFINED CHECK_KEY)
  include(${SOURCE_DIR}/cmake/roster_key.cmake)
  veltrom_check_roster_key("${CHECK_KEY}")
  return()
endif()

set(hex32 "0123456789abcdef0123456789abcdef")
set(HEX32 "0123456789ABCDEF0123456789abcDEF")
# value | accepted
set(cases
  "|yes"
  "${hex32}${hex32}|yes"
  "${HEX32}${hex32}|yes"
  "${hex32}${hex32}0|no"
  "${hex32}0123456789abcdef0123456789abcde|no"
  "${hex32}${hex32}00|no"
  "\"${hex32}${hex32}\"|no"
  "${hex32}0123456789abcdef0123456789abcdeg|no"
  " ${hex32}${hex32}|no"
  "0x${hex32}0123456789abcdef0123456789abcd|no")

set(failures "")
foreach(case ${cases})
  string(FIND "${case}" "|" bar REVERSE)
  string(SUBSTRING "${case}" 0 ${bar} key)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${case}" ${after} -1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DCHECK_KEY=${key}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")  # CMake wraps its messages
  if(expected STREQUAL "yes" AND NOT rc EQUAL 0)
    string(APPEND failures "\"${key}\" was refused:\n${err}\n")
  elseif(expected STREQUAL "no" AND rc EQUAL 0)
    string(APPEND failures "\"${key}\" was accepted\n")
  elseif(expected STREQUAL "no" AND NOT err MATCHES "64 hexadecimal digits")
    string(APPEND failures "\"${key}\" was refused without saying what is expected:\n${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

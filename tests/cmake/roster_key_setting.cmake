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

include(${CMAKE_CURRENT_LIST_DIR}/key_setting_cases.cmake)
veltrom_check_key_cases(${CMAKE_CURRENT_LIST_FILE} "64 hexadecimal digits" ${cases})

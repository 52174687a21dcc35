# The table check of a key setting's check function, for roster_key_setting.cmake and
# updater_key_setting.cmake: each case is "<value>|yes" or "<value>|no" (accepted or not). Each value
# is checked in a child run of `script` with CHECK_KEY set, since a refused value ends the run
# that checks it; a refused value must be refused with a message that matches `refusal`.
function(veltrom_check_key_cases script refusal)
  set(failures "")
  foreach(case ${ARGN})
    string(FIND "${case}" "|" bar REVERSE)
    string(SUBSTRING "${case}" 0 ${bar} key)
    math(EXPR after "${bar} + 1")
    string(SUBSTRING "${case}" ${after} -1 expected)
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DCHECK_KEY=${key}" -P ${script}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")  # CMake wraps its messages
    if(expected STREQUAL "yes" AND NOT rc EQUAL 0)
      string(APPEND failures "\"${key}\" was refused:\n${err}\n")
    elseif(expected STREQUAL "no" AND rc EQUAL 0)
      string(APPEND failures "\"${key}\" was accepted\n")
    elseif(expected STREQUAL "no" AND NOT err MATCHES "${refusal}")
      string(APPEND failures "\"${key}\" was refused without saying what is expected:\n${err}\n")
    endif()
  endforeach()
  if(failures)
    message(FATAL_ERROR "${failures}")
  endif()
endfunction()

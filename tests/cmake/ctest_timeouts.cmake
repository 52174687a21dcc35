# Every test of a build folder has a TIMEOUT: run as
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<build folder> -P ctest_timeouts.cmake
# The tests are those that ctest lists, the cases that GoogleTest discovers included; a test
# program that is not built yet stands for its cases as <program>_NOT_BUILT and is left out.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${CTEST} --show-only=json-v1 WORKING_DIRECTORY ${BUILD_DIR}
                OUTPUT_VARIABLE json ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest --show-only=json-v1 failed (${rc}): ${err}")
endif()
string(JSON count LENGTH "${json}" tests)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest lists no tests in ${BUILD_DIR}")
endif()

set(missing "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON test GET "${json}" tests ${i})  # the whole list is read once a test
  string(JSON name GET "${test}" name)
  if(name MATCHES "_NOT_BUILT$")
    continue()
  endif()
  set(timeout FALSE)
  string(JSON property_count ERROR_VARIABLE no_properties LENGTH "${test}" properties)
  if(NOT no_properties AND property_count GREATER 0)
    math(EXPR last_property "${property_count} - 1")
    foreach(j RANGE ${last_property})
      string(JSON property GET "${test}" properties ${j} name)
      if(property STREQUAL "TIMEOUT")
        set(timeout TRUE)
      endif()
    endforeach()
  endif()
  if(NOT timeout)
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "tests without a TIMEOUT (ctest would give them 10,000,000 s):\n  ${missing}")
endif()

# What a package build without the tests meets: run as
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DPKG_CONFIG=<pkg-config> -P packager_configure.cmake
# Configures the source in a fresh folder with BUILD_TESTING=OFF while GoogleTest, Google
# Benchmark, nlohmann-json and Python cannot be found and pkg-config knows neither cpp-httplib nor
# the X test extension; the configuration must not need them, nor run the compiler through a
# launcher that the builder did not ask for (ccache, say). The same folder then takes another
# updater key, which the updater's configuration is compiled with, and refuses a malformed one.
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# Another minisign public key file (minisign -G), as base64, and its key line.
set(other_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkJDNDdFMzVDOTQyRDU5ClJXUlpMWlJjNDBlOEQ3Yys1Mk1yaUhI")
string(APPEND other_key "M0dwTExDdmpKOEVDZkZ2VWtJOGp5SnZ3ampndjNyVlN2Cg==")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(build ${WORK_DIR}/build)
# pkg-config as the builder's, without the two modules only the tests use. (A module another
# one needs is still found through it: the shell's toolkit needs the X test extension.)
file(WRITE ${WORK_DIR}/pkg-config "#!/bin/sh
for arg in \"$@\"; do
  case \"$arg\" in cpp-httplib*|xtst*) echo \"$arg: hidden from this build\" >&2; exit 1 ;; esac
done
exec \"${PKG_CONFIG}\" \"$@\"
")
file(CHMOD ${WORK_DIR}/pkg-config PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# How long each step took, shown with a failure or a time-out.
string(TIMESTAMP began "%s")
function(step what)
  string(TIMESTAMP now "%s")
  math(EXPR seconds "${now} - ${began}")
  message(STATUS "${seconds} s: ${what}")
endfunction()

set(hidden "")
foreach(package GTest benchmark nlohmann_json Python3 Python)
  list(APPEND hidden -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()
# The builder asks for no compiler launcher: the build must then add none (ccache, when installed,
# would keep its cache under a HOME that a package build cannot write to).
foreach(lang C CXX)
  unset(ENV{CMAKE_${lang}_COMPILER_LAUNCHER})
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
                        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                        -DPKG_CONFIG_EXECUTABLE=${WORK_DIR}/pkg-config -DBUILD_TESTING=OFF ${hidden}
                        -DVELTROM_UPDATER_PUBKEY=${other_key}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
step("configured")
if(NOT rc EQUAL 0)
  fail("the configuration with BUILD_TESTING=OFF needs what only the tests use:\n${out}${err}")
endif()
foreach(what tests bench)
  if(EXISTS ${build}/${what})
    fail("BUILD_TESTING=OFF still sets up ${what}/")
  endif()
endforeach()
file(STRINGS ${build}/CMakeFiles/rules.ninja compile_commands REGEX "^  command = .* -c \\$in$")
if(NOT compile_commands)
  fail("no compile rule in ${build}/CMakeFiles/rules.ninja")
endif()
foreach(command ${compile_commands})
  string(REGEX MATCH "^  command = ([^ ]+)" first "${command}")
  if(NOT CMAKE_MATCH_1 STREQUAL C_COMPILER AND NOT CMAKE_MATCH_1 STREQUAL CXX_COMPILER)
    fail("the build runs the compiler through ${CMAKE_MATCH_1}, which nobody asked for:\n${command}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target help OUTPUT_VARIABLE targets COMMAND_ERROR_IS_FATAL ANY)
foreach(target veltrom-desktop veltrom-ipc)
  if(NOT targets MATCHES "(^|\n)${target}[:\n ]")
    fail("no target ${target} without the tests:\n${targets}")
  endif()
endforeach()

# The updater's configuration is compiled with the key the build was configured with.
set(object src/CMakeFiles/veltrom_config.dir/config/updater.cpp.o)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target ${object}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
step("built ${object}")
if(NOT rc EQUAL 0)
  fail("building ${object} failed:\n${out}${err}")
endif()
file(STRINGS ${build}/${object} keys REGEX "^dW50cnVzdGVkIGNvbW1lbnQ6")
if(NOT keys STREQUAL other_key)
  fail("the updater's configuration holds \"${keys}\", not the configured key ${other_key}")
endif()

# A malformed key stops the configuration, naming the setting.
execute_process(COMMAND ${CMAKE_COMMAND} -DVELTROM_UPDATER_PUBKEY=${other_key}x ${build}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
step("configured again with a malformed key")
string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")  # CMake wraps its messages
if(rc EQUAL 0 OR NOT err MATCHES "VELTROM_UPDATER_PUBKEY must be the standard base64 of the minisign public key file")
  fail("a malformed VELTROM_UPDATER_PUBKEY was not refused by name (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

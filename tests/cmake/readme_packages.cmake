# The packages that the README's Installing lists are the application set of
# scripts/install-deps.sh, and neither list nor the script's full set names a package twice: run as
#   cmake -DSOURCE_DIR=<source> -P readme_packages.cmake
# The README's list is the first fenced block of its Installing section.
cmake_minimum_required(VERSION 3.25)

set(failures "")

# The packages of one set of the script (`--list`, then the set's name if any).
function(script_set out)
  execute_process(COMMAND bash ${SOURCE_DIR}/scripts/install-deps.sh --list ${ARGN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/install-deps.sh --list ${ARGN} failed (${rc}): ${err}")
  endif()
  string(REGEX MATCHALL "[^ \t\r\n]+" packages "${text}")
  set(${out} ${packages} PARENT_SCOPE)
endfunction()

function(check_no_repeats what)
  set(distinct ${ARGN})
  list(REMOVE_DUPLICATES distinct)
  if(NOT "${distinct}" STREQUAL "${ARGN}")
    string(APPEND failures "${what} names a package twice\n")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Installing\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no Installing section")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${readme}" ${start} -1 section)
string(FIND "${section}" "\n## " section_end)
if(NOT section_end EQUAL -1)
  string(SUBSTRING "${section}" 0 ${section_end} section)
endif()
if(NOT section MATCHES "\n```\n([^`]*)\n```")
  message(FATAL_ERROR "README.md's Installing section lists no packages in a fenced block")
endif()
string(REGEX MATCHALL "[^ \t\r\n]+" readme_packages "${CMAKE_MATCH_1}")

script_set(app_packages app)
script_set(all_packages)
check_no_repeats("README.md's Installing" ${readme_packages})
check_no_repeats("scripts/install-deps.sh" ${all_packages})

set(only_script ${app_packages})
list(REMOVE_ITEM only_script ${readme_packages})
set(only_readme ${readme_packages})
list(REMOVE_ITEM only_readme ${app_packages})
if(only_script)
  string(APPEND failures "in scripts/install-deps.sh's application set, not in README.md's Installing: ${only_script}\n")
endif()
if(only_readme)
  string(APPEND failures "in README.md's Installing, not in scripts/install-deps.sh's application set: ${only_readme}\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

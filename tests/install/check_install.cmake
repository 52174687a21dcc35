# What `cmake --install` gives a packager: run as
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -P check_install.cmake
# Installs the build into a fresh prefix (and through DESTDIR) and checks the files.
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

function(run_install prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("cmake --install ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

function(expect_executable file)
  execute_process(COMMAND test -x ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("not installed as an executable: ${file}")
  endif()
endfunction()

function(expect_contains file line)
  file(READ ${file} text)
  string(FIND "\n${text}" "\n${line}\n" at)
  if(at EQUAL -1)
    fail("${file} has no line \"${line}\":\n${text}")
  endif()
endfunction()

set(id tr.veltrom.desktop.kesto)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run_install(${prefix})

foreach(path bin/veltrom-desktop share/applications/${id}.desktop share/icons/hicolor/64x64/apps/${id}.png
             share/metainfo/${id}.metainfo.xml)
  if(NOT EXISTS ${prefix}/${path})
    fail("not installed: ${path}")
  endif()
endforeach()
expect_executable(${prefix}/bin/veltrom-desktop)
if(EXISTS ${prefix}/bin/veltrom-ipc)
  fail("veltrom-ipc was installed without being asked for")
endif()

# The desktop entry names the executable where it was installed.
set(entry ${prefix}/share/applications/${id}.desktop)
expect_contains(${entry} "[Desktop Entry]")
expect_contains(${entry} "Type=Application")
expect_contains(${entry} "Name=Veltrom")
expect_contains(${entry} "Icon=${id}")
expect_contains(${entry} "StartupWMClass=${id}")
expect_contains(${entry} "Exec=\"${prefix}/bin/veltrom-desktop\"")

# The metainfo carries the package information.
set(metainfo ${prefix}/share/metainfo/${id}.metainfo.xml)
file(READ ${metainfo} xml)
foreach(part "<id>${id}</id>" "<name>Veltrom</name>" "<pkgname>veltrom-desktop-kesto</pkgname>"
             "<developer_name>Veltrom</developer_name>"
             "<summary>Veltrom desktop — Kesto 2 (Phase 1.3 secure session)</summary>"
             "<launchable type=\"desktop-id\">${id}.desktop</launchable>"
             "<release version=\"0.8.96-beta\" date=\""
             "<content_rating type=\"oars-1.1\">"
             "<content_attribute id=\"social-chat\">intense</content_attribute>")
  string(FIND "${xml}" "${part}" at)
  if(at EQUAL -1)
    fail("${metainfo} lacks ${part}:\n${xml}")
  endif()
endforeach()

file(READ ${SOURCE_DIR}/data/${id}.png source_icon HEX)
file(READ ${prefix}/share/icons/hicolor/64x64/apps/${id}.png installed_icon HEX)
if(NOT source_icon STREQUAL installed_icon)
  fail("the installed icon differs from data/${id}.png")
endif()

# The desktop's own validators (scripts/install-deps.sh installs them), without a single note:
# they pass a file with notes (errors aside) and print what a software centre would object to.
foreach(check "appstreamcli;validate;--pedantic;--no-net;${metainfo}" "desktop-file-validate;${entry}")
  list(POP_FRONT check tool)
  find_program(tool_path ${tool} REQUIRED)
  execute_process(COMMAND ${tool_path} ${check} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR "\n${out}${err}" MATCHES "\n[EWIP]: |: (error|warning|hint): ")
    fail("${tool} ${check}:\n${out}${err}")
  endif()
  unset(tool_path CACHE)
  unset(tool_path)
endforeach()

# The installed program carries the hardening the build added (HARDENING: a list of stack_protector,
# fortify, relro, bind_now, comma-separated), as readelf shows it.
string(REPLACE "," ";" HARDENING "${HARDENING}")
set(program ${prefix}/bin/veltrom-desktop)
# name | readelf option | what its output shows
set(hardening_checks
  "stack_protector|--dyn-syms| __stack_chk_fail(@| |$)"
  "fortify|--dyn-syms| __[a-z0-9_]+_chk(@| |$)"
  "relro|--program-headers| GNU_RELRO "
  "bind_now|--dynamic|BIND_NOW|FLAGS_1[^\n]* NOW")
foreach(check ${hardening_checks})
  string(REPLACE "|" ";" check "${check}")
  list(POP_FRONT check name option)
  list(JOIN check "|" pattern)
  if(NOT name IN_LIST HARDENING)
    continue()
  endif()
  execute_process(COMMAND ${READELF} -W ${option} ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("readelf ${option} ${program} failed (${rc}):\n${err}")
  endif()
  if(NOT out MATCHES "${pattern}")
    fail("${program} lacks ${name}: readelf ${option} shows no \"${pattern}\"")
  endif()
endforeach()

# veltrom-ipc when asked for by its component.
run_install(${prefix} --component veltrom-ipc)
expect_executable(${prefix}/bin/veltrom-ipc)

# A staged install (DESTDIR) keeps the final prefix in the entry.
set(ENV{DESTDIR} ${WORK_DIR}/stage)
run_install(/usr)
expect_contains(${WORK_DIR}/stage/usr/share/applications/${id}.desktop "Exec=\"/usr/bin/veltrom-desktop\"")
file(REMOVE_RECURSE ${WORK_DIR})

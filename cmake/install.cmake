# `cmake --install`: the application, its desktop entry, its icon in the hicolor theme and its
# AppStream metainfo under the install prefix. veltrom-ipc, a tool for tests and scripts, is
# installed only with VELTROM_INSTALL_IPC=ON or when asked for by its component
# (`cmake --install <build> --component veltrom-ipc`).
include(GNUInstallDirs)

option(VELTROM_INSTALL_IPC "Install veltrom-ipc with the application" OFF)

# The identity constants of the program are the ones the installed files carry.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/core/identity.hpp veltrom_identity REGEX "inline constexpr")
foreach(pair "kProductName;VELTROM_PRODUCT_NAME" "kVersion;VELTROM_VERSION" "kIdentifier;VELTROM_IDENTIFIER")
  list(GET pair 0 constant)
  list(GET pair 1 variable)
  string(REGEX MATCH "${constant} = \"([^\"]*)\"" found "${veltrom_identity}")
  if(NOT found)
    message(FATAL_ERROR "src/core/identity.hpp defines no ${constant}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}")
endforeach()

# Package information.
set(VELTROM_PACKAGE_NAME "veltrom-desktop-kesto")
set(VELTROM_PACKAGE_AUTHORS "Veltrom")
set(VELTROM_PACKAGE_DESCRIPTION "Veltrom desktop — Kesto 2 (Phase 1.3 secure session)")
# The day this version (kVersion) was released, for the AppStream release list: set it together
# with the version.
set(VELTROM_RELEASE_DATE "2026-12-14")

set(veltrom_data ${PROJECT_SOURCE_DIR}/data)
set(veltrom_generated ${PROJECT_BINARY_DIR}/data)
configure_file(${veltrom_data}/tr.veltrom.desktop.kesto.metainfo.xml.in
               ${veltrom_generated}/${VELTROM_IDENTIFIER}.metainfo.xml @ONLY)

# The desktop entry is written when it is installed, so that `Exec` names the executable where
# this installation puts it (`cmake --install --prefix` included).
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(veltrom_exec "${CMAKE_INSTALL_BINDIR}/veltrom-desktop")
else()
  set(veltrom_exec "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veltrom-desktop")
endif()
set(veltrom_entry ${veltrom_generated}/${VELTROM_IDENTIFIER}.desktop)

if(TARGET veltrom-desktop)
  install(TARGETS veltrom-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "
    set(VELTROM_PRODUCT_NAME [[${VELTROM_PRODUCT_NAME}]])
    set(VELTROM_PACKAGE_DESCRIPTION [[${VELTROM_PACKAGE_DESCRIPTION}]])
    set(VELTROM_IDENTIFIER [[${VELTROM_IDENTIFIER}]])
    set(VELTROM_DESKTOP_EXEC \"${veltrom_exec}\")
    configure_file([[${veltrom_data}/tr.veltrom.desktop.kesto.desktop.in]] [[${veltrom_entry}]] @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
         TYPE FILE FILES [[${veltrom_entry}]])")
  install(FILES ${veltrom_data}/tr.veltrom.desktop.kesto.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
          RENAME ${VELTROM_IDENTIFIER}.png)
  install(FILES ${veltrom_generated}/${VELTROM_IDENTIFIER}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

if(TARGET veltrom-ipc)
  if(VELTROM_INSTALL_IPC)
    install(TARGETS veltrom-ipc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT veltrom-ipc)
  else()
    install(TARGETS veltrom-ipc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT veltrom-ipc EXCLUDE_FROM_ALL)
  endif()
endif()

# The REST client trusts a built-in set of public web roots, never the system store. The set is
# generated into the build from Debian's ca-certificates package (the Mozilla roots it ships), so
# a rebuild on an updated system picks up the updated set (a certificate added, removed or
# changed there configures the build again).
set(VELTROM_CA_SOURCE_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of PEM root certificates embedded as the REST client's trust anchors")
file(GLOB VELTROM_CA_FILES CONFIGURE_DEPENDS "${VELTROM_CA_SOURCE_DIR}/*.crt")
list(SORT VELTROM_CA_FILES)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELTROM_CA_FILES})
list(LENGTH VELTROM_CA_FILES VELTROM_CA_COUNT)
if(VELTROM_CA_COUNT EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${VELTROM_CA_SOURCE_DIR} (install ca-certificates)")
endif()

set(_anchors "// Generated at configure time from ${VELTROM_CA_SOURCE_DIR}; do not edit.\n")
string(APPEND _anchors "#include <cstddef>\n\nnamespace veltrom::session::http {\n\n")
string(APPEND _anchors "extern const char kBuiltinTrustAnchors[];\nextern const std::size_t kBuiltinTrustAnchorCount;\n\n")
string(APPEND _anchors "const std::size_t kBuiltinTrustAnchorCount = ${VELTROM_CA_COUNT};\n\n")
string(APPEND _anchors "const char kBuiltinTrustAnchors[] =\n")
foreach(_crt ${VELTROM_CA_FILES})
  file(READ "${_crt}" _pem)
  get_filename_component(_name "${_crt}" NAME)
  string(APPEND _anchors "    // ${_name}\n    R\"PEM(${_pem})PEM\"\n")
endforeach()
string(APPEND _anchors "    ;\n\n}  // namespace veltrom::session::http\n")
file(WRITE "${PROJECT_BINARY_DIR}/generated/trust_anchors.cpp.new" "${_anchors}")
configure_file("${PROJECT_BINARY_DIR}/generated/trust_anchors.cpp.new"
               "${PROJECT_BINARY_DIR}/generated/trust_anchors.cpp" COPYONLY)
set(VELTROM_TRUST_ANCHOR_SOURCES "${PROJECT_BINARY_DIR}/generated/trust_anchors.cpp")

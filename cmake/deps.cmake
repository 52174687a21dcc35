# Every third-party library, found once. Targets are INTERFACE/IMPORTED so modules just link them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# GLib 2.74 or later: the desktop program registers with G_APPLICATION_DEFAULT_FLAGS.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0>=2.74 gobject-2.0>=2.74 gio-2.0>=2.74)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)

# standalone asio (header only, Debian's libasio-dev)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(veltrom_asio INTERFACE)
target_include_directories(veltrom_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(veltrom_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# What only the tests and benchmarks use (BUILD_TESTING).
if(BUILD_TESTING)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  # The X test extension: the tests press keys on the test display with it.
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
  # cpp-httplib, used by the tests' local fake service. Debian ships it compiled
  # (libcpp-httplib.so); its pkg-config file carries the matching feature definitions.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(veltrom_httplib INTERFACE)
  target_link_libraries(veltrom_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

# The REST client's built-in trust anchors, generated from Debian's ca-certificates.
include(${CMAKE_CURRENT_LIST_DIR}/trust_anchors.cmake)

# Hardening of every program, as a distribution's package build gives it: the stack protector,
# FORTIFY checks in optimised builds, and read-only relocations with immediate binding (PIE is
# the compiler's default on Debian). A choice the builder's own flags (CFLAGS/CXXFLAGS, LDFLAGS
# or the build type's flags) already make is left to them, so a package build keeps exactly what
# its flags ask for. The VELTROM_HARDEN_* variables say what was added here (the install check
# looks for each in the installed program).
string(TOUPPER "${CMAKE_BUILD_TYPE}" _veltrom_type)
set(_veltrom_cflags
    "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${_veltrom_type}} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_veltrom_type}}")
set(_veltrom_ldflags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${_veltrom_type}}")

set(VELTROM_HARDEN_STACK_PROTECTOR OFF)
if(NOT _veltrom_cflags MATCHES "-f(no-)?stack-protector")
  add_compile_options(-fstack-protector-strong)
  set(VELTROM_HARDEN_STACK_PROTECTOR ON)
endif()

# FORTIFY needs optimisation (glibc warns without it): the last -O of the flags decides, as it
# does for the compiler. The sanitizers check the same calls themselves and are not combined
# with it.
string(REGEX MATCHALL "(^| )-O[^ ]*" _veltrom_levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_veltrom_type}}")
list(POP_BACK _veltrom_levels _veltrom_level)
string(STRIP "${_veltrom_level}" _veltrom_level)
set(VELTROM_HARDEN_FORTIFY OFF)
if(_veltrom_level AND NOT _veltrom_level STREQUAL "-O0" AND NOT _veltrom_cflags MATCHES "_FORTIFY_SOURCE"
   AND NOT VELTROM_SANITIZE AND NOT VELTROM_FUZZ)
  add_compile_options(-D_FORTIFY_SOURCE=2)
  set(VELTROM_HARDEN_FORTIFY ON)
endif()

set(VELTROM_HARDEN_RELRO OFF)
if(NOT _veltrom_ldflags MATCHES "relro")
  add_link_options(LINKER:-z,relro)
  set(VELTROM_HARDEN_RELRO ON)
endif()
set(VELTROM_HARDEN_BIND_NOW OFF)
if(NOT _veltrom_ldflags MATCHES "(-z[, ]?|,)(now|lazy)([, ]|$)")
  add_link_options(LINKER:-z,now)
  set(VELTROM_HARDEN_BIND_NOW ON)
endif()

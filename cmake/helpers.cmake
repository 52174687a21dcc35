# Compile options shared by every target of our own.
function(veltrom_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE ${VELTROM_WARNINGS})
  target_include_directories(${tgt} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Headers CMake writes from build settings, under config/.
set(VELTROM_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated/include")

# A key the program is built with, given as the build setting `name` (a cache entry) in the form
# `form` names: checked by the function `check`, which stops the configuration when the value is
# wrong, and written into the generated header config/<header> from src/config/<header>.in. Keys
# once went in as preprocessor definitions among the compiler flags, which replaced the builder's
# own flags; such a definition is no longer read, and would leave the key out unseen.
function(veltrom_key_setting name form check header)
  cmake_language(CALL ${check} "${${name}}")
  foreach(flags CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE})
    string(TOUPPER "${flags}" flags)
    if("${${flags}}" MATCHES "${name}")
      message(FATAL_ERROR "${flags} defines ${name}: pass the key as the build setting -D${name}=${form} "
                          "and keep the compiler flags as they were")
    endif()
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/src/config/${header}.in" "${VELTROM_GENERATED_INCLUDE_DIR}/config/${header}"
                 @ONLY)
endfunction()

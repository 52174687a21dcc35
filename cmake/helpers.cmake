# Compile options shared by every target of our own.
function(veltrom_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE ${VELTROM_WARNINGS})
  target_include_directories(${tgt} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

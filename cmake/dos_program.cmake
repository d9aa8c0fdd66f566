# add_dos_program(<file name in lower case> <sources>...)
# Builds one program of the suite, linked with the frame, into build/bin,
# and installs it into PREFIX/bin.
function(add_dos_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE frame)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# add_dos_program(<file name in lower case> <sources>...)
# Builds one program of the suite, linked with the frame, into build/bin,
# and installs it into PREFIX/bin.
#
# The C++ run-time (libstdc++ and libgcc) is linked into each program: a
# program then maps only the C library at start.  Loading the shared C++
# run-time costs about a millisecond per start on a loaded machine (its
# size, its relocations and libm and libgcc_s behind it), more than a short
# program such as a usage screen spends on all its work.  The programs take
# only what they call of it (about 50 routines), and the link drops every
# section of the frame and the run-time that nothing reaches.  Sanitizer
# builds keep the shared run-time, which their own libraries expect.
function(add_dos_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE frame)
  target_link_options(${name} PRIVATE LINKER:--gc-sections)
  if(DOS_STATIC_CXX_RUNTIME AND NOT DOS_SANITIZE AND NOT DOS_TSAN)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

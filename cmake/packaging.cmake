# A Debian package of the suite: "cpack -G DEB" in the build folder makes
# dos-tools_<version>-<release>_<arch>.deb with the stripped programs, the
# compressed manual pages, the copyright file (machine-readable format) and
# the package's changelog, its dependencies computed by dpkg-shlibdeps.
# .ci/package builds it and runs lintian on it; cmake/debian holds what
# lintian is told about the warnings that are kept, and why.
set(CPACK_PACKAGE_NAME dos-tools)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT
    "dos-tools maintainers <maintainers@users.noreply.c-seed-0d978696.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fourteen small DOS command-line tools, native on Linux")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A file splitter and joiner, a puzzle game, floppy backup tools, a disk\n\
tester, a file finder, a directory sizer, a page counter and more, each a\n\
DOS program that works on DOS drives mapped onto host folders and FAT\n\
images (see dos-tools(7)).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(debian_dir ${CMAKE_CURRENT_LIST_DIR}/debian)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/dos-tools)
set(changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E copy ${debian_dir}/changelog.Debian
          ${CMAKE_BINARY_DIR}/changelog.Debian
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/changelog.Debian
  DEPENDS ${debian_dir}/changelog.Debian
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
install(FILES ${debian_dir}/copyright ${changelog} DESTINATION ${doc_dir})
install(FILES ${debian_dir}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME dos-tools)
include(CPack)

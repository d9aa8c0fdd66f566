# A Debian package of the suite: "cpack -G DEB" in the build folder makes
# dos-tools_<version>_<arch>.deb with the stripped programs and the manual
# pages, its dependencies computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME dos-tools)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "dos-tools maintainers <dos-tools@localhost>")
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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The Debian package: `cpack -G DEB` in a build folder writes
# velmora_VERSION-REVISION_ARCH.deb with everything `cmake --install` lays
# out, under /usr, with the binaries stripped and the dependencies computed
# from the binaries' shared libraries (dpkg-shlibdeps). Maintainer and home
# page come from VELMORA_MAINTAINER and VELMORA_HOMEPAGE (dist/CMakeLists.txt).
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-click media converter for phones and web players")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora converts media files into files that play at once on any phone\n"
    "or web player: video becomes MP4 (H.264, 480 pixels wide or a width of\n"
    "choice, 25 fps, AAC), sound only becomes M4A (AAC stereo, 44100 Hz,\n"
    "96 kbit/s), with the index in front of the media data. It comes with a\n"
    "dialog (velmora), a command line converter for many files at once\n"
    "(velmora-convert), its transcoding engine (velmora-engine) and the index\n"
    "rewriter (velmora-faststart).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMORA_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMORA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, when a device is asked for (engine/devices.h) and on
# the first call into the filters (engine/filterlibrary.h), so the library
# scan cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libavdevice59, libavfilter8")
include(CPack)

# The Debian package: `cpack -G DEB` in the build directory writes
# arcade-stick-update-tool_<version>_<arch>.deb from the install rules.

set(STICK_PACKAGE_MAINTAINER "Arcade Stick Update Tool developers <arcade-stick-update-tool@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME arcade-stick-update-tool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Arcade Stick Update Tool developers")
set(CPACK_PACKAGE_CONTACT ${STICK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update the firmware of an arcade stick over USB")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The package ships the program, not its debugging symbols.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${STICK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A desktop program with one window that installs new firmware on an arcade\n"
    "stick whose USB boot loader (0413:5030) is running. It asks the update server\n"
    "for the firmware that matches the stick, checks it and writes it over USB DFU.\n"
    "A udev rule gives the user logged in at the seat access to the boot loader.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Depends is worked out from the libraries the program links (Qt 5, libusb,
# libsodium).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

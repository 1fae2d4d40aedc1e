# The Debian package: `cpack -G DEB` in the build directory writes
# arcade-stick-update-tool_<version>_<arch>.deb from the install rules, and
# arcade-stick-update-tool_<version>+qt6_<arch>.deb for a build against Qt 6,
# so that a packager's two builds do not overwrite each other's package.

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

set(CPACK_DEBIAN_PACKAGE_RELEASE ${STICK_PACKAGE_RELEASE})
if(STICK_QT_MAJOR STREQUAL "5")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE stick_deb_architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(CPACK_DEBIAN_FILE_NAME
        "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}-${STICK_PACKAGE_RELEASE}+qt${STICK_QT_MAJOR}_${stick_deb_architecture}.deb")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${STICK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${STICK_PACKAGE_HOMEPAGE})
# Qt talks to a Wayland compositor only through this plugin, packaged apart
# for each Qt; without it the window runs through XWayland.
set(stick_wayland_plugin_5 qtwayland5)
set(stick_wayland_plugin_6 qt6-wayland)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${stick_wayland_plugin_${STICK_QT_MAJOR}})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A desktop program with one window that installs new firmware on an arcade\n"
    "stick whose USB boot loader (0413:5030) is running. It asks the update server\n"
    "for the firmware that matches the stick, checks it and writes it over USB DFU.\n"
    "A udev rule gives the user logged in at the seat access to the boot loader.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Depends is worked out from the libraries the program links (the chosen Qt,
# libusb, libsodium).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpackguard.cmake)
set(CPACK_STICK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_STICK_UPDATE_SERVER_HOST ${UPDATE_SERVER_HOST})
set(CPACK_STICK_NUMERIC_HOST_PROGRAM ${STICK_NUMERIC_HOST_PROGRAM})
set(CPACK_STICK_ALLOW_LOCAL_SERVER ${STICK_ALLOW_LOCAL_SERVER})

include(CPack)

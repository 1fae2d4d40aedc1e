# Run by the install (cmake --install, cpack): writes the man page with the
# full paths of the installed files under the prefix of this install,
# compresses it as Debian wants (gzip -9n: no name, no time stamp) and
# installs it. The install rule in CMakeLists.txt sets the variables it reads.
# Each install works in a folder of its own (installs may run side by side,
# as the packaging tests do), named after its DESTDIR and prefix.
if(IS_ABSOLUTE "${STICK_UDEV_RULES_DIR}")
    set(STICK_UDEV_RULES_FULL_DIR ${STICK_UDEV_RULES_DIR})
else()
    set(STICK_UDEV_RULES_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${STICK_UDEV_RULES_DIR})
endif()
set(STICK_DOC_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${STICK_DOC_DIR})
set(destination ${STICK_MAN_DIR})
if(NOT IS_ABSOLUTE "${destination}")
    set(destination ${CMAKE_INSTALL_PREFIX}/${destination})
endif()

string(MD5 install_tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(work ${STICK_MAN_WORK_DIR}/${install_tag})
set(page ${work}/${STICK_MAN_NAME})
configure_file(${STICK_MAN_TEMPLATE} ${page} @ONLY)
execute_process(COMMAND ${GZIP} -9n --stdout ${page} OUTPUT_FILE ${page}.gz
                RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the man page ${page}")
endif()
file(INSTALL ${page}.gz DESTINATION ${destination})
file(REMOVE_RECURSE ${work})

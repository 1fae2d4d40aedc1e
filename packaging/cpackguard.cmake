# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE): a
# package of any build type that would talk to an update server on this
# machine is refused, unless the build allowed it or cpack is run with
# -D STICK_ALLOW_LOCAL_SERVER=ON.
include(${CPACK_STICK_SOURCE_DIR}/cmake/StickLoopback.cmake)

set(STICK_NUMERIC_HOST_PROGRAM ${CPACK_STICK_NUMERIC_HOST_PROGRAM})
stick_host_is_loopback("${CPACK_STICK_UPDATE_SERVER_HOST}" stick_loopback)
if(stick_loopback AND NOT CPACK_STICK_ALLOW_LOCAL_SERVER AND NOT STICK_ALLOW_LOCAL_SERVER)
    message(FATAL_ERROR
        "This package would talk to the update server at '${CPACK_STICK_UPDATE_SERVER_HOST}', "
        "which is the machine it is installed on. Configure the build with "
        "-DUPDATE_SERVER_HOST=<host>, or run cpack with -D STICK_ALLOW_LOCAL_SERVER=ON if a "
        "local server is meant.")
endif()

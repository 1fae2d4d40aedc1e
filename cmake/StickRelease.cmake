# What a build that leaves the developer's machine needs: the update server's
# host must be a real one, and the program gets the hardening flags that
# Debian builds its own packages with.

option(STICK_ALLOW_LOCAL_SERVER
       "Allow a release build or package that talks to an update server on this machine" OFF)
option(STICK_HARDENING
       "Build with Debian's hardening flags (left out of sanitizer and fuzzing builds)" ON)

include(${CMAKE_CURRENT_LIST_DIR}/StickLoopback.cmake)

# Build types that make what is shipped. RelWithDebInfo is not one of them:
# it is this project's default type, the one of every developer, test and
# demo build, which all talk to a server on loopback. A package of any build
# type is checked again when cpack runs (cpack.cmake).
set(STICK_RELEASE_BUILD_TYPES Release MinSizeRel)

# The program that reads a numeric host as the resolver does, for this step
# and for cpack (StickLoopback.cmake). try_compile takes none of the
# project's compile options, so no sanitizer runs in it.
function(stick_build_numeric_host_program)
    set(program ${CMAKE_BINARY_DIR}/stick-numeric-host)
    try_compile(built ${CMAKE_BINARY_DIR}/stick-numeric-host-build
                ${CMAKE_CURRENT_LIST_DIR}/numerichost.c
                OUTPUT_VARIABLE log COPY_FILE ${program})
    if(NOT built)
        message(FATAL_ERROR "The numeric host check does not build:\n${log}")
    endif()
    set(STICK_NUMERIC_HOST_PROGRAM ${program} CACHE INTERNAL
        "Prints the IPv4 address that inet_aton reads in its argument")
endfunction()

function(stick_check_release_server)
    stick_host_is_loopback("${UPDATE_SERVER_HOST}" loopback)
    if(loopback AND NOT STICK_ALLOW_LOCAL_SERVER AND CMAKE_BUILD_TYPE IN_LIST STICK_RELEASE_BUILD_TYPES)
        message(FATAL_ERROR
            "A ${CMAKE_BUILD_TYPE} build would talk to the update server at "
            "'${UPDATE_SERVER_HOST}', which is this machine. Name the real server with "
            "-DUPDATE_SERVER_HOST=<host>, or add -DSTICK_ALLOW_LOCAL_SERVER=ON if a local "
            "server is meant.")
    endif()
endfunction()

function(stick_add_hardening)
    if(NOT STICK_HARDENING OR STICK_SANITIZE OR STICK_TSAN OR STICK_FUZZ)
        return()
    endif()
    # _FORTIFY_SOURCE only works with optimisation, which a Debug build lacks.
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    add_compile_options(-fstack-protector-strong)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
    add_link_options(-Wl,-z,relro,-z,now)
endfunction()

stick_build_numeric_host_program()
stick_check_release_server()
stick_add_hardening()

# The exit code of tests/run-in-netns where no network namespace can be had
# (a build chroot that refuses unshare): CTest reports such a test as skipped.
set(STICK_NETNS_SKIP_CODE 200)

# In `out`: the command `ARGN` run through tests/run-in-netns, in a private
# network namespace with only loopback, where the build's UPDATE_SERVER_HOST
# names 127.0.0.1. A test with such a command sets SKIP_RETURN_CODE to
# STICK_NETNS_SKIP_CODE.
function(stick_netns_command out)
    set(host)
    if(NOT UPDATE_SERVER_HOST STREQUAL "")
        set(host --host ${UPDATE_SERVER_HOST})
    endif()
    set(${out} ${PROJECT_SOURCE_DIR}/tests/run-in-netns ${host} ${ARGN} PARENT_SCOPE)
endfunction()

# In `out`: the environment of a suite, with LeakSanitizer on if `leaks` is 1.
function(stick_test_environment out leaks)
    set(environment
        QT_QPA_PLATFORM=offscreen
        ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=${leaks}:abort_on_error=1
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp)
    if(STICK_TSAN)
        # GLib's slice allocator passes blocks between threads through caches
        # guarded by locks ThreadSanitizer cannot see; plain malloc it follows.
        list(APPEND environment G_SLICE=always-malloc)
    endif()
    set(${out} ${environment} PARENT_SCOPE)
endfunction()

# stick_add_test(NAME SOURCES <files...> [LIBS <targets...>] [UMOCKDEV] [NETNS]
#                [TIMEOUT <seconds>] [LABELS <labels...>])
#
# Builds a QtTest suite and registers it with CTest. UMOCKDEV runs it under
# umockdev's preload, so libusb sees the virtual stick; NETNS runs it through
# stick_netns_command, so port 80 is free and the tool reaches the test
# server whatever host it was built for; without namespaces it is skipped.
function(stick_add_test name)
    cmake_parse_arguments(T "UMOCKDEV;NETNS;XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${STICK_QT}::Test ${T_LIBS})

    set(command $<TARGET_FILE:${name}>)
    if(T_UMOCKDEV)
        set(command umockdev-wrapper ${command})
    endif()
    # XVFB: on an X server of its own, through Qt's X platform.
    if(T_XVFB)
        set(command ${PROJECT_SOURCE_DIR}/tests/run-in-xvfb ${command})
    endif()
    if(T_NETNS)
        stick_netns_command(command ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command})

    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(leaks 1)
    if(T_XVFB)
        # Qt's X platform leaves allocations of libdbus and of modules it
        # unloads at exit, which LeakSanitizer cannot tell from ours; the
        # window's own code is leak-checked on the offscreen platform.
        set(leaks 0)
    endif()
    stick_test_environment(environment ${leaks})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "${environment}")
    if(T_NETNS)
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${STICK_NETNS_SKIP_CODE})
    endif()
endfunction()

# The exit code of tests/run-in-kernel where no guest can start (no QEMU, no
# kernel image): CTest reports such a test as skipped.
set(STICK_KERNEL_SKIP_CODE 200)
# What a guest's test may take beyond its guest's own bound: the initramfs,
# a first probe of KVM and QEMU's stop.
set(STICK_KERNEL_MARGIN_SECONDS 45)

# stick_kernel_test(NAME COMMAND <command...> [GUEST_OPTIONS <options...>]
#                   [TIMEOUT <seconds>] [LABELS <labels...>] [DRIVER])
#
# Registers a test that runs COMMAND in a guest of tests/run-in-kernel, with
# the launcher's GUEST_OPTIONS (--user, --udev-rule, --module, ...), the
# suites' environment passed in, and TIMEOUT (default 600) as the guest's
# bound. DRIVER runs COMMAND on the host instead, for a driver that starts
# its guests itself; TIMEOUT is then the test's. Label kernel. Each guest
# holds its memory for its whole life and keeps two cores busy, so kernel
# tests take one lock: a parallel ctest runs one guest at a time.
function(stick_kernel_test name)
    cmake_parse_arguments(K "DRIVER" "TIMEOUT" "COMMAND;GUEST_OPTIONS;LABELS" ${ARGN})
    if(NOT K_TIMEOUT)
        set(K_TIMEOUT 600)
    endif()
    stick_test_environment(environment 1)
    set(command ${K_COMMAND})
    set(timeout ${K_TIMEOUT})
    if(NOT K_DRIVER)
        set(passed)
        foreach(variable ${environment})
            string(REGEX REPLACE "=.*" "" variable ${variable})
            list(APPEND passed --env ${variable})
        endforeach()
        set(command ${PROJECT_SOURCE_DIR}/tests/run-in-kernel --timeout ${K_TIMEOUT}
                    ${passed} ${K_GUEST_OPTIONS} -- ${K_COMMAND})
        math(EXPR timeout "${K_TIMEOUT} + ${STICK_KERNEL_MARGIN_SECONDS}")
    endif()
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES
        LABELS "kernel;${K_LABELS}"
        TIMEOUT ${timeout}
        RESOURCE_LOCK kernel_guest
        PROCESSORS 2
        SKIP_RETURN_CODE ${STICK_KERNEL_SKIP_CODE}
        ENVIRONMENT "${environment}")
endfunction()

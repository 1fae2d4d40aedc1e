# stick_add_test(NAME SOURCES <files...> [LIBS <targets...>] [UMOCKDEV] [NETNS]
#                [TIMEOUT <seconds>] [LABELS <labels...>])
#
# Builds a QtTest suite and registers it with CTest. UMOCKDEV runs it under
# umockdev's preload, so libusb sees the virtual stick; NETNS runs it in a
# private network namespace with only loopback, so port 80 is free.
function(stick_add_test name)
    cmake_parse_arguments(T "UMOCKDEV;NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})

    set(command $<TARGET_FILE:${name}>)
    if(T_UMOCKDEV)
        set(command umockdev-wrapper ${command})
    endif()
    if(T_NETNS)
        set(command ${PROJECT_SOURCE_DIR}/tests/run-in-netns ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command})

    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(environment
        QT_QPA_PLATFORM=offscreen
        ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp)
    if(STICK_TSAN)
        # GLib's slice allocator passes blocks between threads through caches
        # guarded by locks ThreadSanitizer cannot see; plain malloc it follows.
        list(APPEND environment G_SLICE=always-malloc)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "${environment}")
endfunction()

# stick_host_is_loopback(<host> <out>), shared by the configure step and by
# cpack, which runs it on its own (packaging/cpackguard.cmake). Both give it
# STICK_NUMERIC_HOST_PROGRAM, built from numerichost.c at configure time
# (StickRelease.cmake): a numeric host is read by the C library's inet_aton,
# as the resolver reads it, rather than by an imitation of its forms.

# <out>: the dotted IPv4 address that inet_aton reads in <host>, or empty.
function(stick_numeric_host host out)
    if(NOT STICK_NUMERIC_HOST_PROGRAM)
        message(FATAL_ERROR "STICK_NUMERIC_HOST_PROGRAM is not set: the host cannot be judged")
    endif()
    execute_process(COMMAND "${STICK_NUMERIC_HOST_PROGRAM}" "${host}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE address ERROR_VARIABLE error
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(result EQUAL 1)
        set(address "")
    elseif(NOT result EQUAL 0)
        message(FATAL_ERROR "${STICK_NUMERIC_HOST_PROGRAM} failed (${result}): ${error}")
    endif()
    set(${out} "${address}" PARENT_SCOPE)
endfunction()

# True in <out> when <host> names this machine: localhost and its subdomains,
# Debian's IPv6 loopback names, 127.0.0.0/8 and 0.0.0.0 in every form that
# inet_aton reads (127.1, 0x7f.0.0.1, 00177.0.0.1, 017700000001, 2130706433,
# ...), IPv6's unspecified and loopback addresses, with or without brackets
# and a trailing dot.
function(stick_host_is_loopback host out)
    string(TOLOWER "${host}" name)
    string(STRIP "${name}" name)
    string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" name "${name}")
    string(REGEX REPLACE "\\.$" "" name "${name}")
    set(loopback FALSE)
    if(name STREQUAL "" OR name MATCHES "^(.*\\.)?localhost$"
       OR name MATCHES "^localhost\\.localdomain$" OR name MATCHES "^ip6-(localhost|loopback)$")
        set(loopback TRUE)
    elseif(name MATCHES "^[0:]*:(0*1)?$" OR name MATCHES "^[0:]*:ffff:(127|0+)\\.[0-9.]+$")
        set(loopback TRUE)
    else()
        stick_numeric_host("${name}" address)
        if(address MATCHES "^127\\." OR address STREQUAL "0.0.0.0")
            set(loopback TRUE)
        endif()
    endif()
    set(${out} ${loopback} PARENT_SCOPE)
endfunction()

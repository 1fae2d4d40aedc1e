# stick_host_is_loopback(<host> <out>), shared by the configure step and by
# cpack, which runs it on its own (packaging/cpackguard.cmake).

# True in <out> when <host> names this machine: localhost and its subdomains,
# Debian's IPv6 loopback names, 127.0.0.0/8 in the forms the resolver accepts
# (127.1, 0x7f.0.0.1, 2130706433, ...), the unspecified addresses and IPv6's
# loopback, with or without brackets and a trailing dot.
function(stick_host_is_loopback host out)
    string(TOLOWER "${host}" name)
    string(STRIP "${name}" name)
    string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" name "${name}")
    string(REGEX REPLACE "\\.$" "" name "${name}")
    set(loopback FALSE)
    if(name STREQUAL "" OR name MATCHES "^(.*\\.)?localhost$"
       OR name MATCHES "^localhost\\.localdomain$" OR name MATCHES "^ip6-(localhost|loopback)$")
        set(loopback TRUE)
    elseif(name MATCHES "^(127|0x0*7f|0177)(\\.([0-9]+|0x[0-9a-f]+))*$")
        set(loopback TRUE)
    elseif(name MATCHES "^[1-9][0-9]*$" AND name LESS_EQUAL 4294967295
           AND name GREATER_EQUAL 2130706432 AND name LESS_EQUAL 2147483647)
        # 127.0.0.0/8 written as one number, as inet_aton reads it
        set(loopback TRUE)
    elseif(name MATCHES "^0+(\\.0+)*$" OR name MATCHES "^0x0+$")
        set(loopback TRUE)
    elseif(name MATCHES "^[0:]*:(0*1)?$" OR name MATCHES "^[0:]*:ffff:(127|0+)\\.[0-9.]+$")
        set(loopback TRUE)
    endif()
    set(${out} ${loopback} PARENT_SCOPE)
endfunction()

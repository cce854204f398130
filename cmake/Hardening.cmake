# Debian's hardening set (what `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives),
# plus stack-clash protection and CET, for every build type and so for everything shipped: the
# programs parse what a hostile service or folder hands them, and each of these turns a class
# of memory error from a takeover into a crash.
#   -fstack-protector-strong     canaries (__stack_chk_fail)
#   -D_FORTIFY_SOURCE=2          bounds-checked libc calls (__memcpy_chk, …); needs -O1 or more
#   -fstack-clash-protection     no jump over the guard page with a large frame
#   -fcf-protection              IBT/SHSTK notes (Intel CET)
#   -z relro -z now              the whole GOT read-only after start (BIND_NOW)
#   -z noexecstack, PIE          no executable stack; the program's own code randomised too
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                    -Wformat -Werror=format-security)
# FORTIFY means nothing without optimisation (glibc warns, and -Werror would stop the build),
# and AddressSanitizer checks the same calls more thoroughly in its own way.
if(NOT ORBITFOLIO_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

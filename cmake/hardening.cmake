# The hardening Debian builds its own packages with (dpkg-buildflags, hardening=+all), set by
# hand so that the cross build for the device gets the flags of its own architecture: fortified
# libc calls, stack protector and stack clash protection, format-string errors, a read-only GOT
# bound at start-up (full RELRO), a position-independent executable, and the architecture's
# control-flow protection (CET on x86_64, PAC and BTI on arm64). Every tree but the sanitizers'
# gets them, the test trees too, so that what is tested is what ships; the sanitizers keep their
# own flags (their interceptors check the plain libc calls, not the fortified ones).
include(CheckPIESupported)

function(monitor_harden)
  if(MONITOR_SANITIZE)
    return()
  endif()
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
  set(flags -fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND flags -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND flags -mbranch-protection=standard)
  endif()
  add_compile_options(${flags} -Wformat -Werror=format-security)
  # Fortification needs the optimizer (glibc warns without it, and warnings are errors).
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  # The link-time optimizer compiles again at the link: it gets the same code generation flags.
  add_link_options(${flags} -Wl,-z,relro -Wl,-z,now)
endfunction()

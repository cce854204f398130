# https is required; plain http only for loopback hosts, which tests and the demo use.
function(orbitfolio_check_base_url url)
  set(host_re "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*")
  if(url MATCHES "^https://${host_re}(:[0-9]+)?$")
    return()
  endif()
  if(url MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?$")
    return()
  endif()
  message(FATAL_ERROR
    "ORBITFOLIO_BASE_URL='${url}' is not allowed: give scheme and host with an optional port, "
    "no path and no trailing '/'; https is required except for http://127.0.0.1, "
    "http://localhost and http://[::1].")
endfunction()

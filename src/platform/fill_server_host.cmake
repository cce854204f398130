# Build step: copies the page and writes the configured server host into it, so the page names
# the host it talks to before its script has even asked. Run with cmake -P and
#   SOURCE       the page as written (ui/index.html)
#   DESTINATION  where the filled-in copy goes
#   SERVER_HOST  host[:port] of ORBITFOLIO_BASE_URL
set(placeholder "<span id=\"serverHost\">cloud.orbitfolio.example</span>")
file(READ "${SOURCE}" page)
string(FIND "${page}" "${placeholder}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} no longer contains ${placeholder}; the server host cannot be filled in")
endif()
string(REPLACE "${placeholder}" "<span id=\"serverHost\">${SERVER_HOST}</span>" page "${page}")
file(WRITE "${DESTINATION}" "${page}")

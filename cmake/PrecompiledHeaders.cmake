# Precompiled headers. Most of the time of compiling one of our files goes into parsing the
# standard library, nlohmann/json and googletest again; a precompiled header parses them once per
# target. A compiler cache (CMAKE_CXX_COMPILER_LAUNCHER, e.g. ccache) stores whole files and
# would skip every file that uses one unless it is told to trust them, so the default is off
# when a launcher is set.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(orbitfolio_pch_default OFF)
else()
  set(orbitfolio_pch_default ON)
endif()
option(ORBITFOLIO_PRECOMPILED_HEADERS "Precompile the standard, JSON and test framework headers"
       ${orbitfolio_pch_default})

# The headers nearly every file of the core includes.
set(ORBITFOLIO_CORE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <system_error> <utility> <vector> <nlohmann/json.hpp>)

# Gives TARGET the core's precompiled header.
function(orbitfolio_core_pch target)
  if(ORBITFOLIO_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ORBITFOLIO_CORE_PCH_HEADERS})
  endif()
endfunction()

# Test programs: the first one named gets a precompiled header with googletest; the others reuse
# its compiled form (their flags are the same: same libraries, no definitions of their own).
function(orbitfolio_test_pch first)
  if(NOT ORBITFOLIO_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(${first} PRIVATE ${ORBITFOLIO_CORE_PCH_HEADERS} <atomic> <thread>
                            <gtest/gtest.h>)
  foreach(other IN LISTS ARGN)
    target_precompile_headers(${other} REUSE_FROM ${first})
  endforeach()
endfunction()

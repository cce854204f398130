# Build step: writes a file's bytes as a C++ initializer list ("0x1b,0x2a,...") to be
# #included inside an array definition. Run with cmake -P and INPUT, OUTPUT.
file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "${INPUT} is empty; an empty array cannot be compiled in")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.part" "${bytes}\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")

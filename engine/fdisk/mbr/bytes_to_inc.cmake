# Turns the flat binary of the boot program into the body of a C array
# initialiser: cmake -DIN=<bin> -DOUT=<inc> -DSIZE=<bytes> [-DSOURCE=<name>]
# -P bytes_to_inc.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(NOT bytes EQUAL SIZE)
  message(FATAL_ERROR "${IN}: ${bytes} bytes, the program must be exactly ${SIZE}")
endif()
set(body "")
math(EXPR last "${digits} - 1")
# Sixteen bytes (32 digits) a line.
foreach(at RANGE 0 ${last} 32)
  string(SUBSTRING "${hex}" ${at} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " line "${line}")
  string(STRIP "${line}" line)
  string(APPEND body "    ${line}\n")
endforeach()
if(NOT DEFINED SOURCE)
  set(SOURCE mbr_boot.S)
endif()
file(WRITE "${OUT}" "// Generated from ${SOURCE} at build time; do not edit.\n${body}")

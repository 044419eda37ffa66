# Writes the text file IN as the C++ header OUT: one string constant NAME,
# so that a text kept as a file in the repository is compiled into the
# program. Run as: cmake -DIN=... -DOUT=... -DNAME=... -P QVTextToHeader.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")qvtext\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the closing delimiter )qvtext\"")
endif()
set(header "// Made from ${IN} at build time; edit that file.\n#pragma once\n\n")
string(APPEND header "inline constexpr char ${NAME}[] = R\"qvtext(${text})qvtext\";\n")
# Rewritten only when changed, so that the objects that include it are not
# rebuilt for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${header}")

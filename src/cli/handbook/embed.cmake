# Writes the handbook into one C++ source as a raw string literal, so the
# program carries it without reading a file at run time.
# Usage: cmake -DIN=<handbook.md> -DOUT=<generated .cpp> -P embed.cmake
file(READ ${IN} text)
set(delim "qova_handbook")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter")
endif()
set(body "// Generated from src/cli/handbook/handbook.md at build time; do not edit.\n")
string(APPEND body "#include \"cli/handbook.h\"\n\nnamespace qova::cli {\n\n")
string(APPEND body "std::string_view handbookSource() {\n  return R\"${delim}(${text})${delim}\";\n}\n\n")
string(APPEND body "}  // namespace qova::cli\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)

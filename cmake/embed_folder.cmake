# Writes the files of one folder into one C++ source as raw string literals,
# so the program carries them without reading files at run time. The source
# defines `const std::vector<TYPE>& FUNCTION()` in NAMESPACE, each entry
# {"<file name>", "<text>"} in name order; the file is rewritten only when its
# text changes, so an unchanged folder rebuilds nothing.
# Usage: cmake -DDIR=<folder> -DGLOB=<file pattern> -DOUT=<generated .cpp>
#   -DFROM=<folder as the header comment names it> -DHEADER=<include>
#   -DNAMESPACE=<namespace> -DFUNCTION=<function> -DTYPE=<entry type>
#   -DVAR=<local name> -DDELIM=<raw string delimiter> -DWHAT=<a file, for errors>
#   -P embed_folder.cmake
file(GLOB names RELATIVE ${DIR} ${DIR}/${GLOB})
list(SORT names)
set(body "// Generated from ${FROM} at build time; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\n")
string(APPEND body "const std::vector<${TYPE}>& ${FUNCTION}() {\n")
string(APPEND body "  static const std::vector<${TYPE}> ${VAR} = {\n")
foreach(name IN LISTS names)
  file(READ ${DIR}/${name} text)
  string(FIND "${text}" ")${DELIM}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${WHAT} ${name} holds the raw string delimiter")
  endif()
  string(APPEND body "      {\"${name}\", R\"${DELIM}(${text})${DELIM}\"},\n")
endforeach()
string(APPEND body "  };\n  return ${VAR};\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)

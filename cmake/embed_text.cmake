# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=zuv::cli::kName -P embed_text.cmake
# writes a C++ file defining `extern const std::string_view NAME` as the exact
# bytes of FILE, so that a text file of the source tree ships inside the
# program.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "::[^:]*$" "" namespace "${NAME}")
string(REGEX REPLACE "^.*::" "" variable "${NAME}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_text.cmake; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${namespace} {\n"
  "namespace {\n"
  "constexpr char kBytes[] = {${bytes} '\\0'};\n"
  "}  // namespace\n"
  "extern const std::string_view ${variable};\n"
  "const std::string_view ${variable}(kBytes, sizeof kBytes - 1);\n"
  "}  // namespace ${namespace}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

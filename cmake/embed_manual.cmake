# Makes the manual's text block of docs/manual.md (the lines between
# "```text" and the next "```") into a C++ header that defines
# quillbench::help_text, the text `quillbench help` prints.
#
#   cmake -DMANUAL=docs/manual.md -DOUT=manual_text.h -P cmake/embed_manual.cmake
file(READ "${MANUAL}" text)
string(FIND "${text}" "\n```text\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${MANUAL}: no ```text block")
endif()
math(EXPR start "${start} + 9")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${MANUAL}: the ```text block does not end")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${text}" 0 ${end} text)
string(FIND "${text}" ")qbmanual\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${MANUAL}: the manual may not hold )qbmanual\"")
endif()
file(WRITE "${OUT}.new" "// Made from docs/manual.md by cmake/embed_manual.cmake; do not edit.\n#pragma once\n\nnamespace quillbench {\n\ninline const char *help_text = R\"qbmanual(${text})qbmanual\";\n\n} // namespace quillbench\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

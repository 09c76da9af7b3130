# Run as a script (cmake -P): writes OUTPUT, a C++ source that defines the text of INPUT as
# `const char* const <SYMBOL>` in namespace <NAMESPACE>, as a raw string literal. The file is written
# only when its text changes, so that a build that changed nothing compiles nothing.
file(READ "${INPUT}" text)
string(FIND "${text}" ")KYRTEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the literal's closing mark )KYRTEXT\"")
endif()
set(source "// Made by the build from ${NAME}; edit that file, not this one.\nnamespace ${NAMESPACE} {\nextern const char* const ${SYMBOL};\nconst char* const ${SYMBOL} = R\"KYRTEXT(${text})KYRTEXT\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")

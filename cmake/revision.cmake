# Writes OUT, a source file whose one function returns the 40-character
# commit id of the checkout in SRC (zeros when git or the history is
# missing). The file is rewritten only when the id changed, so an unchanged
# checkout rebuilds nothing, and a new commit recompiles this one file.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc ERROR_QUIET)
if(NOT _rc EQUAL 0 OR NOT _rev MATCHES "^[0-9a-f]+$")
  set(_rev "0000000000000000000000000000000000000000")
endif()
set(_text "// Written by the build (cmake/revision.cmake); do not edit.
#include \"agent/version.h\"

namespace quorel::agent {

std::string_view BuildRevision() { return \"${_rev}\"; }

}  // namespace quorel::agent
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUT}" "${_text}")
endif()

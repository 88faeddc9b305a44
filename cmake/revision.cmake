# Writes OUT with the 40-character commit id of the checkout in SRC (zeros
# when git or the history is missing); the file is rewritten only when the
# id changed, so an unchanged checkout rebuilds nothing.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc ERROR_QUIET)
if(NOT _rc EQUAL 0 OR NOT _rev MATCHES "^[0-9a-f]+$")
  set(_rev "0000000000000000000000000000000000000000")
endif()
set(_text "#define QUOREL_BUILD_REVISION \"${_rev}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUT}" "${_text}")
endif()

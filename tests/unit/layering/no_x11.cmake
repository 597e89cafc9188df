# Fails when BINARY lists an X11 library among the shared libraries it needs.
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\[libX[^]]*\\]" x11 "${dynamic}")
if(x11)
  message(FATAL_ERROR "${BINARY} needs ${x11}")
endif()

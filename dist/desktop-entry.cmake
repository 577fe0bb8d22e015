# Writes the desktop entry with the input extensions' MIME types:
#   cmake -DTOOL=velmora-mime-types -DIN=template -DOUT=entry -P desktop-entry.cmake
execute_process(COMMAND ${TOOL} --desktop OUTPUT_VARIABLE VELMORA_MIME_TYPES RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR VELMORA_MIME_TYPES STREQUAL "")
  message(FATAL_ERROR "${TOOL} --desktop failed")
endif()
configure_file(${IN} ${OUT} @ONLY)

# Makes a text file for the Windows package: IN, a manual page (rendered with
# GROFF) or plain text, written to OUT with Windows line ends.
#   cmake -DIN=docs/csunras.1 -DOUT=csunras.txt -DGROFF=/usr/bin/groff -P windows_text.cmake
if(IN MATCHES "\\.[1-9]$")
  execute_process(COMMAND ${GROFF} -man -Tascii -rcR=1 -P-c -P-b -P-u -P-o ${IN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed OR errors)
    message(FATAL_ERROR "groff could not render ${IN}: ${errors}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")

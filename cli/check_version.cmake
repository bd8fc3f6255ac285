# Runs COMMAND --version and fails unless it exits 0 and prints exactly the line EXPECTED.
#   cmake "-DCOMMAND=[emulator;]quillmend-cli" "-DEXPECTED=quillmend-cli 1.2.3" -P check_version.cmake
list(FILTER COMMAND EXCLUDE REGEX "^$")
execute_process(COMMAND ${COMMAND} --version RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
if(NOT code STREQUAL "0")
  message(FATAL_ERROR "--version exited with ${code}: ${err}")
endif()
if(NOT out STREQUAL "${EXPECTED}\n")
  message(FATAL_ERROR "--version printed '${out}', expected '${EXPECTED}'")
endif()

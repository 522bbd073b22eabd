# Builds the manual page: the readable source with its COMMANDS section
# written by the board's own command table, through scdoc.
#   cmake -DBOARD=... -DSOURCE=... -DSCDOC=... -DOUTPUT=... -P manpage.cmake
execute_process(COMMAND "${BOARD}" help --scdoc OUTPUT_VARIABLE commands RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "board help --scdoc failed")
endif()
file(READ "${SOURCE}" text)
string(REPLACE "@COMMANDS@\n" "${commands}" text "${text}")
file(WRITE "${OUTPUT}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUTPUT}.scd" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "scdoc refused ${OUTPUT}.scd")
endif()

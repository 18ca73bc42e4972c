# cmake -DNM=... -DOBJCOPY=... -DINPUT=... -DOUTPUT=... -P localize.cmake
# Makes every symbol of INPUT local except the trellum_aec* functions.
# objcopy does not localize unique symbols (static locals of inline
# functions): they are made weak first, then localized with the rest.
execute_process(COMMAND ${NM} ${INPUT} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${INPUT}")
endif()
string(REGEX MATCHALL "[^\n]* u [^\n]*" unique_lines "${listing}")
set(names "")
foreach(line IN LISTS unique_lines)
  string(REGEX REPLACE ".* u " "" name "${line}")
  string(APPEND names "${name}\n")
endforeach()
file(WRITE ${OUTPUT}.unique "${names}")
execute_process(COMMAND ${OBJCOPY} --weaken-symbols=${OUTPUT}.unique ${INPUT} ${OUTPUT}.weak RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not weaken the unique symbols")
endif()
execute_process(COMMAND ${OBJCOPY} --wildcard --keep-global-symbol=trellum_aec* ${OUTPUT}.weak ${OUTPUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not localize the symbols")
endif()
file(REMOVE ${OUTPUT}.unique ${OUTPUT}.weak)

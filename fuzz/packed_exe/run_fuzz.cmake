# A bounded fuzzing run: small templates from the launcher templates (the PE fuzzer's seed maker),
# packed seeds on them, the saved reproducers of earlier findings, a fresh corpus directory, and a
# time limit. Any crash, leak, timeout, excess memory or failed check ends libFuzzer with a non-zero
# status and a reproducer in WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
set(templates)
foreach(launcher launcher launcher-console)
  if(EXISTS ${TEMPLATES}/${launcher}.exe)
    execute_process(COMMAND ${PE_SEEDS} ${TEMPLATES}/${launcher}.exe ${WORK}/${launcher} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "cannot make a small template from ${TEMPLATES}/${launcher}.exe")
    endif()
    list(APPEND templates ${WORK}/${launcher}/rsrc-before-reloc)
  endif()
endforeach()
execute_process(COMMAND ${SEEDS} ${templates} ${WORK}/seeds RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot make the packed seeds from ${templates}")
endif()
set(inputs ${WORK}/seeds)
if(EXISTS ${REGRESSIONS})
  list(APPEND inputs ${REGRESSIONS})
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=16384
    -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${inputs}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the packed .exe fuzz target failed (status ${result}); reproducer in ${WORK}")
endif()

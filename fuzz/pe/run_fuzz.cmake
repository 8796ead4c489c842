# A bounded fuzzing run: fresh seeds from the template, a fresh corpus directory, and a time limit.
# Any crash, leak, timeout or failed check ends libFuzzer with a non-zero status and a reproducer
# in WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(COMMAND ${SEEDS} ${TEMPLATE} ${WORK}/seeds RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot make the seed corpus from ${TEMPLATE}")
endif()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=16384
    -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${WORK}/seeds
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the PE fuzz target failed (status ${result}); reproducer in ${WORK}")
endif()

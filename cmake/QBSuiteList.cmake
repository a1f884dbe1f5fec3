# Run at test time (from the include file that qb_suite_tests writes): lists the GoogleTest cases of
# one program and writes a CTest file with one test per suite, `<Suite>.*`, which runs the suite's
# cases one after another in one process. -D: PROGRAM, OUT, WORKDIR, ENV (a ;-list), TIMEOUT (the
# bound of one case) and CASE_TIMEOUT (what each further case adds to the suite's bound).
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  file(WRITE "${OUT}" "add_test([==[${PROGRAM}.list]==] \"${PROGRAM}\" --gtest_list_tests)\n")
  message(WARNING "${PROGRAM} --gtest_list_tests failed (${status}): ${errors}")
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(text "")
foreach(suite IN LISTS suites)
  set(name "${suite}.*")
  math(EXPR bound "${TIMEOUT} + ${CASE_TIMEOUT} * (${cases_${suite}} - 1)")
  string(APPEND text "add_test([==[${name}]==] \"${PROGRAM}\" [==[--gtest_filter=${name}]==])\n")
  # COST: suites with more cases start first, so that a long one does not end the run alone.
  string(APPEND text "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\""
                     " TIMEOUT ${bound} COST ${cases_${suite}} ENVIRONMENT [==[${ENV}]==])\n")
endforeach()
file(WRITE "${OUT}" "${text}")

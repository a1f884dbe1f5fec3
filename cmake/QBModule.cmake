# qb_module(NAME DIR [DEPS ...]): a static library of every .cpp under DIR (not recursing).
function(qb_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  qb_warnings(${name})
endfunction()

# qb_test_program_options(TARGET): what every program of tests, fuzz seeds and benchmarks gets.
# Their own code carries line tables only (-g1: backtraces and gdb's `bt` still name file and
# line) and, in an optimised build, -Og (it compiles fastest); the project's libraries they link
# keep the build type's flags. They link without position independence, so a test process starts without relocating
# its whole image first (a start-up cost that every one of the many test processes would pay).
function(qb_test_program_options target)
  target_compile_options(${target} PRIVATE -g1)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# qb_tests(DIR LIBS...): the GoogleTest files *_test.cpp of each folder under DIR (recursively)
# become one program per folder, named after the folder (tests/client/download ->
# client_download_tests). Files named *EndToEnd* (whole services) and *Browser_test (headless
# Chromium) form programs of their own in their folder (..._endtoend_tests, ..._browser_tests),
# because their tests get other CTest properties. Every test case still runs as its own CTest
# test, in a process of its own.
function(qb_tests dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(programs "")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
    get_filename_component(reldir ${rel} DIRECTORY)
    string(REPLACE "/" "_" prefix "${reldir}")
    if(base MATCHES "EndToEnd")
      set(exe "${prefix}_endtoend_tests")
    elseif(base MATCHES "Browser_test$")
      set(exe "${prefix}_browser_tests")
    else()
      set(exe "${prefix}_tests")
    endif()
    list(APPEND programs ${exe})
    list(APPEND srcs_${exe} ${src})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(exe ${programs})
    add_executable(${exe} ${srcs_${exe}})
    target_link_libraries(${exe} PRIVATE ${ARGN} qbtestsupport GTest::gtest GTest::gtest_main GTest::gmock)
    qb_warnings(${exe})
    qb_test_program_options(${exe})
    # The whole-service tests bound each of their own waits (up to 180 s) and then print the
    # service's log; their limit here lies above those bounds so that a stall is reported with
    # that log instead of being cut off silently.
    # The sanitizer build runs its tests several times slower (and on a busy two-core machine
    # slower still), so its limits lie further out.
    if(exe MATCHES "_endtoend_tests$")
      set(timeout 420)
      # They wait most of their time, some of them for minutes: where ctest has no times of its
      # own yet (a new build folder), they start before the unit tests, not last and alone.
      set(cost_props COST 30)
    else()
      set(cost_props "")
      set(timeout 120)
    endif()
    if(QB_SANITIZE)
      math(EXPR timeout "${timeout} * 3")
    endif()
    set(props TIMEOUT ${timeout} ENVIRONMENT "QB_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${cost_props})
    # Tests that drive a real browser: their own label, and two processors' worth of the run.
    if(exe MATCHES "_browser_tests$")
      list(APPEND props LABELS browser PROCESSORS 2)
    endif()
    if(QB_TEST_PER_SUITE AND NOT exe MATCHES "_(endtoend|browser)_tests$")
      qb_suite_tests(${exe} ${timeout} "QB_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    else()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    endif()
  endforeach()
endfunction()

# qb_suite_tests(TARGET TIMEOUT ENV): one CTest test per GoogleTest suite of TARGET, named
# `<Suite>.*`, instead of one per case. The cases are listed when ctest starts (as
# gtest_discover_tests does in PRE_TEST mode), again whenever the program is newer than the list.
# The sanitizer build uses it for its unit-test programs: a process of theirs spends about 0.3 CPU
# seconds starting and ending (the sanitizers' set-up and the leak scan at exit), more than most
# cases take. The whole-service and browser programs keep one process per case.
function(qb_suite_tests exe timeout env)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(NOT EXISTS \"${list_file}\" OR \"$<TARGET_FILE:${exe}>\" IS_NEWER_THAN \"${list_file}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DPROGRAM=$<TARGET_FILE:${exe}>\"
    \"-DOUT=${list_file}\" \"-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}\" -DTIMEOUT=${timeout}
    -DCASE_TIMEOUT=60 \"-DENV=${env}\" -P \"${CMAKE_SOURCE_DIR}/cmake/QBSuiteList.cmake\")
endif()
include(\"${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

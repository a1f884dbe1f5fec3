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
    else()
      set(timeout 120)
    endif()
    if(QB_SANITIZE)
      math(EXPR timeout "${timeout} * 3")
    endif()
    set(props TIMEOUT ${timeout} ENVIRONMENT "QB_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    # Tests that drive a real browser: their own label, and two processors' worth of the run.
    if(exe MATCHES "_browser_tests$")
      list(APPEND props LABELS browser PROCESSORS 2)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()

# qb_module(NAME DIR [DEPS ...]): a static library of every .cpp under DIR (not recursing).
function(qb_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  qb_warnings(${name})
endfunction()

# qb_tests(DIR LIBS...): one GoogleTest program per *_test.cpp under DIR (recursively);
# each test case runs as its own CTest test.
function(qb_tests dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
    get_filename_component(reldir ${rel} DIRECTORY)
    string(REPLACE "/" "_" prefix "${reldir}")
    set(exe "${prefix}_${base}")
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARGN} qbtestsupport GTest::gtest GTest::gtest_main GTest::gmock)
    qb_warnings(${exe})
    # The whole-service tests bound each of their own waits (up to 180 s) and then print the
    # service's log; their limit here lies above those bounds so that a stall is reported with
    # that log instead of being cut off silently.
    if(base MATCHES "EndToEnd")
      set(timeout 420)
    else()
      set(timeout 120)
    endif()
    set(props TIMEOUT ${timeout} ENVIRONMENT "QB_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    # Tests that drive a real browser: their own label, and two processors' worth of the run.
    if(base MATCHES "Browser_test$")
      list(APPEND props LABELS browser PROCESSORS 2)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()

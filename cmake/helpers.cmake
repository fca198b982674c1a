# loginsvr_test(NAME src... LIBS lib...): one GoogleTest executable registered with ctest.
# Tests of one executable run in one process; LABELS mark those that start servers.
include(GoogleTest)
function(loginsvr_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "LOGINSVR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# loginsvr_fuzz(NAME SOURCE src CORPUS dir LIBS lib...): a fuzz target. With clang and
# LOGINSVR_FUZZ it links libFuzzer; otherwise it is a plain program that replays the committed
# seed corpus under ctest.
option(LOGINSVR_FUZZ "Link the fuzz targets with libFuzzer (clang only)" OFF)
function(loginsvr_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(LOGINSVR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name}_replay COMMAND ${name} -runs=0 ${F_CORPUS})
  else()
    add_executable(${name} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/gprotocol/fuzz/replay_main.cpp)
    add_test(NAME ${name}_replay COMMAND ${name} ${F_CORPUS})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# add_project_test(NAME <name> SOURCES <files...> LIBS <targets...> [WIDGETS])
# One test executable per area, run by CTest. WIDGETS tests share the screen
# and run one at a time.
function(add_project_test)
  cmake_parse_arguments(T "WIDGETS" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} test_support GTest::gtest Qt6::Test)
  target_compile_definitions(${T_NAME} PRIVATE TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  set_target_properties(${T_NAME} PROPERTIES BUILD_RPATH "$ORIGIN")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(env "QT_QPA_PLATFORM=offscreen")
  list(APPEND env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  list(APPEND env "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1")
  list(APPEND env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/tests/ubsan.supp")
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  if(T_WIDGETS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK screen)
  endif()
endfunction()

# plain_test_program(<target>): built without the sanitizers, for what is
# loaded into or runs beside programs that are not sanitized (scanimage,
# saned, preloads), or whose own leaks belong to SANE's backends.
function(plain_test_program target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

# Headers are included by layer-relative paths: "base/json.h", "kolvane/chat.h", "widget/button.h".
set(KOLVANE_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/src/platform ${CMAKE_SOURCE_DIR}/src/core ${CMAKE_SOURCE_DIR}/src/ui ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})

# kolvane_module(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_PROPERTIES <ctest properties...>])
# Builds every .cpp of the calling folder except *_test.cpp into a static library, and every
# *_test.cpp into one test program <target>_test run through CTest.
function(kolvane_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src "")
  set(_tests "")
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${_f})
    else()
      list(APPEND _src ${_f})
    endif()
  endforeach()
  if(_src)
    add_library(${M_NAME} STATIC ${_src})
    target_include_directories(${M_NAME} PUBLIC ${KOLVANE_INCLUDE_DIRS})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${KOLVANE_INCLUDE_DIRS})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KOLVANE_MODULES ${M_NAME})
  if(KOLVANE_TESTS AND _tests)
    add_executable(${M_NAME}_test ${_tests})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS} kolvane_testing GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${M_NAME}_test
      DISCOVERY_MODE PRE_TEST
      # One value per property: the discovery script splits list values into separate arguments.
      PROPERTIES ENVIRONMENT "KOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "KOLVANE_BUILD_DIR=set:${CMAKE_BINARY_DIR}" ${M_TEST_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

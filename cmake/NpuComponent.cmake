# One directory and one static library per component.
#
#   npu_component(<name>
#       SOURCES <files...>
#       DEPS <npu components or imported targets...>)
#
# builds the library npu_<name> from src/<name>; its public headers live in
# src/<name>/include/npu/<name>/ and are included as "npu/<name>/x.hpp". A
# component sees only the headers of the components it names in DEPS, so an
# include that breaks the layering fails the build.
function(npu_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target npu_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(npu::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_compile_options(${target} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The shared Python library exports only the module entry points.
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# npu_test(<component> SOURCES <files...> [DEPS ...]) builds tests/<component>
# as one GoogleTest executable registered with ctest.
function(npu_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(${target} PRIVATE npu::${name} ${ARG_DEPS} npu::testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "NPU_TEST_BINARY=$<TARGET_FILE:${target}>")
endfunction()

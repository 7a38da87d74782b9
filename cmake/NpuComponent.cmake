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
  npu_unity_build(${target})
  # A generated source compiles on its own, outside the batches: it changes
  # apart from the written ones (the build identity at every configure, so
  # the test build and the wheel build each compile it), and only it then
  # recompiles.
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(IS_PREFIX CMAKE_CURRENT_BINARY_DIR "${source}" NORMALIZE generated)
    if(generated)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The shared Python library exports only the module entry points.
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The components it builds on, directly or not (for the choice of its
  # precompiled headers and those of its tests and benchmarks).
  set(closure "")
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    if(dep MATCHES "^npu::(.+)$")
      get_property(dep_closure GLOBAL PROPERTY NPU_DEPS_${CMAKE_MATCH_1})
      list(APPEND closure ${CMAKE_MATCH_1} ${dep_closure})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY NPU_DEPS_${name} "${closure}")
  # The components of NPU_COMPONENTS share the precompiled headers of their
  # level; the Python-facing ones include Python.h first and build without.
  if(name IN_LIST NPU_COMPONENTS)
    npu_precompiled_headers(${target} LIBRARY COMPONENTS ${name} ${closure})
  endif()
endfunction()

# The test executables' own code compiles at -Og in a Release build: they run
# against the same optimized libraries, and -O3 would double their compile
# time for no test that needs it (speed is measured in the benchmarks, which
# keep the build type's flags). -Og compiles test batches 15-30% faster than
# -O1, and unlike -O0 it defines __OPTIMIZE__ as the libraries' headers saw
# it. Empty to compile them like the libraries.
set(NPU_TEST_OPTIMIZATION "$<$<CONFIG:Release>:-Og>" CACHE STRING "Extra compile options of the test executables")

# npu_test(<component> SOURCES <files...> [DEPS ...]) builds tests/<component>
# as one GoogleTest executable registered with ctest.
function(npu_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${NPU_WARNINGS} ${NPU_TEST_OPTIMIZATION})
  npu_unity_build(${target})
  # The test executables of one level share its precompiled headers, with
  # GoogleTest's (executables compile as position-independent executables,
  # so a library's precompiled headers do not fit them).
  get_property(closure GLOBAL PROPERTY NPU_DEPS_${name})
  npu_precompiled_headers(${target} TEST COMPONENTS ${name} ${closure} HEADERS <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(${target} PRIVATE npu::${name} ${ARG_DEPS} npu::testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "NPU_TEST_BINARY=$<TARGET_FILE:${target}>")
endfunction()

# npu_test_library(<target> COMPONENTS <components...>) compiles a static
# library of test code (the sample values of a fixture) like the test
# executables it links into: their optimization level, their code generation
# (position-independent executable code, as a library's precompiled headers
# would not fit them) and the precompiled headers of the level of the
# components it builds on, with GoogleTest's.
function(npu_test_library target)
  cmake_parse_arguments(ARG "" "" "COMPONENTS" ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIE ${NPU_WARNINGS} ${NPU_TEST_OPTIMIZATION})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  set(closure "")
  foreach(component IN LISTS ARG_COMPONENTS)
    get_property(dep_closure GLOBAL PROPERTY NPU_DEPS_${component})
    list(APPEND closure ${component} ${dep_closure})
  endforeach()
  npu_precompiled_headers(${target} TEST COMPONENTS ${closure} HEADERS <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# npu_unity_build(<target>): with NPU_UNITY_BUILD (the default), the target's
# sources compile as a few unity translation units of NPU_UNITY_BATCH files
# each, so the headers they share are parsed, and the templates they share
# instantiated and optimized, once per batch instead of once per file. Used
# for the components and the test executables: names local to
# a source file (its anonymous namespace, its static functions) are unique
# within its target, and each file includes what it uses (the build with
# NPU_UNITY_BUILD off checks that).
option(NPU_UNITY_BUILD "Compile components and tests as unity batches" ON)
set(NPU_UNITY_BATCH 8 CACHE STRING "Source files per unity translation unit")
function(npu_unity_build target)
  if(NPU_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NPU_UNITY_BATCH})
  endif()
endfunction()

# Precompiled headers (NPU_PRECOMPILED_HEADERS) come in levels. Each level
# precompiles the headers of the levels below it and its own; a target takes
# the highest level whose component it builds on (or is). The base level holds
# the standard containers, fmt and the base record, serial, debug and error
# headers; the higher ones the headers that nearly every file above them
# includes and that cost seconds to parse and instantiate each time: the shape
# and tensor records with the ATen operator union (level aten), then the
# operator kinds and the graph (level ir).
option(NPU_PRECOMPILED_HEADERS "Precompile the headers most translation units include" ON)
set(NPU_PCH_LEVELS base aten ir)
set(NPU_PCH_HEADERS_base
  <cstdint> <memory> <optional> <string> <string_view> <tuple> <variant> <vector>
  <fmt/format.h>
  <npu/base/debug.hpp> <npu/base/error.hpp> <npu/base/fields.hpp> <npu/base/serial.hpp>)
set(NPU_PCH_HEADERS_aten <npu/shape/shape.hpp> <npu/tensor/tensor.hpp> <npu/aten/aten_ops.hpp>)
set(NPU_PCH_HEADERS_ir <npu/ir/graph.hpp>)
# The levels the test executables and benchmarks use: at the aten level only
# test_aten would share them, and building them costs more than they save.
set(NPU_PCH_EXECUTABLE_LEVELS base ir)

# npu_pch_level(<out> LEVELS <levels...> COMPONENTS <components...>): the
# highest of the levels among the components.
function(npu_pch_level out)
  cmake_parse_arguments(ARG "" "" "LEVELS;COMPONENTS" ${ARGN})
  set(level base)
  foreach(candidate IN LISTS ARG_LEVELS)
    if(candidate IN_LIST ARG_COMPONENTS)
      set(level ${candidate})
    endif()
  endforeach()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

# npu_precompiled_headers(<target> LIBRARY|TEST|BENCH COMPONENTS <components...>
#                         [HEADERS <extra...>])
# gives the target the precompiled headers of the level of the components it
# builds on, with the extra headers of its kind. The libraries of a level share
# the ones its component's library builds; the test executables (other flags)
# share the ones the first of their kind at that level (of
# NPU_PCH_EXECUTABLE_LEVELS) builds. The benchmarks compile with the libraries'
# code-generation flags (npu_bench), so they take the library's headers of
# their level (of NPU_PCH_EXECUTABLE_LEVELS) instead of building a set of
# their own; their extra headers are left to their sources. With
# NPU_PRECOMPILED_HEADERS off, nothing changes.
function(npu_precompiled_headers target)
  cmake_parse_arguments(ARG "LIBRARY;TEST;BENCH" "" "COMPONENTS;HEADERS" ${ARGN})
  if(NOT NPU_PRECOMPILED_HEADERS)
    return()
  endif()
  if(ARG_LIBRARY)
    set(kind LIBRARY)
    npu_pch_level(level LEVELS ${NPU_PCH_LEVELS} COMPONENTS ${ARG_COMPONENTS})
  else()
    if(ARG_TEST)
      set(kind TEST)
    else()
      set(kind BENCH)
    endif()
    npu_pch_level(level LEVELS ${NPU_PCH_EXECUTABLE_LEVELS} COMPONENTS ${ARG_COMPONENTS})
  endif()
  get_property(owner GLOBAL PROPERTY NPU_PCH_OWNER_${kind}_${level})
  if((kind STREQUAL "LIBRARY" AND NOT target STREQUAL "npu_${level}") OR kind STREQUAL "BENCH")
    set(owner npu_${level})
  endif()
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set(headers "")
  foreach(candidate IN LISTS NPU_PCH_LEVELS)
    list(APPEND headers ${NPU_PCH_HEADERS_${candidate}})
    if(candidate STREQUAL level)
      break()
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers} ${ARG_HEADERS})
  set_property(GLOBAL PROPERTY NPU_PCH_OWNER_${kind}_${level} ${target})
endfunction()

# The generated sources of an operator set declared as a table.
#
#   npu_operator_set(<component> SET <set.json> TABLE <table> COMMENT <text>
#       OUTPUTS <generated files, relative to the generated directory...>
#       [FIXTURE <fixture source, relative>])
#
# runs tools/opset_gen.py over the set into <binary dir>/generated whenever
# the table, the set description or the generator changes, sets
# NPU_<COMPONENT>_GEN_DIR in the caller's scope and, with FIXTURE and
# NPU_BUILD_TESTS, builds the tests' library npu::<component>_fixture of every
# variant filled with sample values (its header is the source's, .hpp,
# under include/npu/<component>/testing).
function(npu_operator_set component)
  cmake_parse_arguments(ARG "" "SET;TABLE;COMMENT;FIXTURE" "OUTPUTS" ${ARGN})
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
  string(TOUPPER "${component}" upper)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(outputs "")
  foreach(output IN LISTS ARG_OUTPUTS ARG_FIXTURE)
    list(APPEND outputs "${dir}/${output}")
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/tools/opset_gen.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SET}" "${dir}" "${PROJECT_SOURCE_DIR}"
    DEPENDS "${PROJECT_SOURCE_DIR}/tools/opset_gen.py" "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SET}"
            "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_TABLE}"
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  set(NPU_${upper}_GEN_DIR "${dir}" PARENT_SCOPE)
  if(ARG_FIXTURE AND NPU_BUILD_TESTS)
    cmake_path(GET ARG_FIXTURE STEM stem)
    add_library(npu_${component}_fixture STATIC "${dir}/${ARG_FIXTURE}"
                "${dir}/include/npu/${component}/testing/${stem}.hpp")
    add_library(npu::${component}_fixture ALIAS npu_${component}_fixture)
    target_link_libraries(npu_${component}_fixture PUBLIC npu::${component})
    npu_test_library(npu_${component}_fixture COMPONENTS ${component})
  endif()
endfunction()

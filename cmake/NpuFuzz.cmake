# The fuzzing build (NPU_BUILD_FUZZ): clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer. Every target of the build is instrumented
# for coverage and the sanitizers; undefined behaviour stops the run like a
# memory fault does. tools/fuzz.sh configures such a build in build/fuzz.
#
#   npu_fuzzer(<name> SOURCES <files...> DEPS <components...>)
#
# builds the harness fuzz/<name>.cpp as the executable fuzz_<name> at the top
# of the build directory; a harness defines LLVMFuzzerTestOneInput and
# libFuzzer brings main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "NPU_BUILD_FUZZ needs clang (libFuzzer); the compiler is ${CMAKE_CXX_COMPILER_ID}")
endif()
if(NPU_BUILD_PYTHON)
  message(FATAL_ERROR "NPU_BUILD_FUZZ builds no Python module: configure it with -DNPU_BUILD_PYTHON=OFF")
endif()

add_compile_options(-fsanitize=fuzzer-no-link ${NPU_SANITIZERS} -fno-omit-frame-pointer -g)
add_link_options(${NPU_SANITIZERS})

function(npu_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${NPU_WARNINGS})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
endfunction()

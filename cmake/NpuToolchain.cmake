# Compiler settings shared by every target of the project.

find_program(NPU_CCACHE ccache)
if(NPU_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${NPU_CCACHE}")
endif()

# Source locations in error reports and panics are repository-relative, so no
# message ever carries the path of the machine that built the module.
get_filename_component(NPU_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_compile_options(
  "-ffile-prefix-map=${NPU_SOURCE_ROOT}/="
  "-fmacro-prefix-map=${NPU_SOURCE_ROOT}/=")
# With CCACHE_BASEDIR set (so that clones in other folders share the cache),
# ccache hands the compiler paths relative to the build directory instead;
# those map to the same repository-relative names.
file(RELATIVE_PATH NPU_SOURCE_ROOT_FROM_BUILD "${CMAKE_BINARY_DIR}" "${NPU_SOURCE_ROOT}")
string(REGEX REPLACE "/+$" "" NPU_SOURCE_ROOT_FROM_BUILD "${NPU_SOURCE_ROOT_FROM_BUILD}")
if(NPU_SOURCE_ROOT_FROM_BUILD)
  add_compile_options(
    "-ffile-prefix-map=${NPU_SOURCE_ROOT_FROM_BUILD}/="
    "-fmacro-prefix-map=${NPU_SOURCE_ROOT_FROM_BUILD}/=")
endif()

# Our own code builds without warnings.
set(NPU_WARNINGS -Wall -Wextra)

# AddressSanitizer and UndefinedBehaviorSanitizer, as the fuzzing build and
# NPU_SANITIZE use them: undefined behaviour stops the process like a memory
# fault does.
set(NPU_SANITIZERS "-fsanitize=address,undefined" "-fno-sanitize-recover=undefined")
# NPU_SANITIZE builds every target with them (gcc or clang), the Python
# modules and the stand-in bridge included; tools/sanitize.sh builds such a
# tree and runs the Python tests in it, the sanitizer runtimes preloaded
# into the interpreter.
if(NPU_SANITIZE)
  add_compile_options(${NPU_SANITIZERS} -fno-omit-frame-pointer)
  add_link_options(${NPU_SANITIZERS})
endif()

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

# Our own code builds without warnings.
set(NPU_WARNINGS -Wall -Wextra)

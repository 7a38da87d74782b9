# Build identity texts of the module (version, source revision, build time).

set(NPU_VERSION "2026.1.0")
set(NPU_IR_VERSION "0.1.0-dev")

find_package(Git QUIET)
set(NPU_GIT_SHORT_HASH "")
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" rev-parse --short=9 HEAD
    WORKING_DIRECTORY "${NPU_SOURCE_ROOT}"
    OUTPUT_VARIABLE NPU_GIT_SHORT_HASH
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
if(NOT NPU_GIT_SHORT_HASH MATCHES "^[0-9a-f]+$")
  # A source tree without history still has a well-formed revision text.
  set(NPU_GIT_SHORT_HASH "000000000")
endif()
string(SUBSTRING "${NPU_GIT_SHORT_HASH}000000000" 0 9 NPU_GIT_SHORT_HASH)
# The IR data model is built from the same tree.
set(NPU_IR_GIT_SHORT_HASH "${NPU_GIT_SHORT_HASH}")

# SOURCE_DATE_EPOCH, when set, makes the timestamp reproducible.
string(TIMESTAMP NPU_BUILD_TIMESTAMP "%Y-%m-%dT%H:%M:%SZ" UTC)
set(NPU_IR_BUILD_TIMESTAMP "${NPU_BUILD_TIMESTAMP}")

# Writes OUTPUT: a C++ source holding the bytes of CHIP_DIR/<chip>.yaml for
# every chip of CHIPS (comma-separated), in that order, as
#   std::string_view npu::config::detail::embedded_document_text(std::size_t index)
string(REPLACE "," ";" chips "${CHIPS}")
set(body "")
set(views "")
set(index 0)
foreach(chip IN LISTS chips)
  file(READ "${CHIP_DIR}/${chip}.yaml" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "// ${chip}.yaml\nconstexpr char kDocument${index}[] = {${bytes}};\n")
  string(APPEND views "    std::string_view(kDocument${index}, ${size}),\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated at build time from src/config/chips/*.yaml; do not edit.
#include <cstddef>
#include <string_view>

namespace npu::config::detail {
namespace {
${body}
constexpr std::string_view kDocuments[] = {
${views}};
}  // namespace

std::size_t embedded_document_count() { return sizeof kDocuments / sizeof kDocuments[0]; }

std::string_view embedded_document_text(std::size_t index) {
  return index < embedded_document_count() ? kDocuments[index] : std::string_view();
}

}  // namespace npu::config::detail
")
file(WRITE "${OUTPUT}" "${text}")

# cmake -DOUTPUT=out.cpp -DNAMESPACE=ns -DSYMBOL=NAME -DFILES="a;b" -P EmbedFiles.cmake
# Writes the files' bytes as constant arrays and a span of {stem, bytes} records named SYMBOL.
set(body "")
set(records "")
set(i 0)
foreach(file ${FILES})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " hex "${hex}")
  get_filename_component(stem ${file} NAME_WE)
  string(APPEND body "constexpr std::uint8_t k_file${i}[] = {\n    ${hex}\n};\n")
  string(APPEND records "    {\"${stem}\", k_file${i}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from ${FILES}; do not edit.
#include <cstdint>
#include <span>
#include <string_view>

namespace ${NAMESPACE} {
namespace {
struct File {
  std::string_view stem;
  std::span<const std::uint8_t> bytes;
};
${body}
constexpr File k_files[] = {
${records}};
}  // namespace

std::span<const std::uint8_t> ${SYMBOL}(std::string_view stem) {
  for (const auto& f : k_files)
    if (f.stem == stem) return f.bytes;
  return {};
}
}  // namespace ${NAMESPACE}
")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

# cmake -DSOURCE_DIR=<page folder> -DFILES=<names, comma-separated> -DOUTPUT=<C++ source> -P EmbedPage.cmake
# Writes the page's files into a C++ source that defines the table of LivePage.h, so that the live
# view serves the page from its own library and nothing is read from disk at run time.
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(arrays "")
set(rows "")
set(index 0)
string(REPLACE "," ";" FILES "${FILES}")
foreach(name ${FILES})
  get_filename_component(extension ${name} LAST_EXT)
  string(SUBSTRING "${extension}" 1 -1 extension)
  if(NOT DEFINED types_${extension})
    message(FATAL_ERROR "EmbedPage.cmake: no content type for ${name}")
  endif()
  file(READ ${SOURCE_DIR}/${name} bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}\n};\n")
  string(APPEND rows "    {\"/${name}\", \"${types_${extension}}\", kFile${index}, sizeof kFile${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from the page's files by the build; do not edit.
#include \"LivePage.h\"

namespace Vantrel {
namespace Live {
namespace {
${arrays}}  // namespace

const PageFile kPageFiles[] = {
${rows}};
const size_t kPageFileCount = sizeof kPageFiles / sizeof kPageFiles[0];

}  // namespace Live
}  // namespace Vantrel
")
# Rewritten only when it changed, so that an unchanged page compiles nothing again.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)

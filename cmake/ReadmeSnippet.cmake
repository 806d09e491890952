# Writes the README's typical run in C++ as a source file, as written, but for the engine it connects
# to: the one address "127.0.0.1 8052" becomes the one that $VANTREL_README_ENGINE names, so that the
# test can run it against a sandbox on a free port.
# Usage: cmake -DREADME=README.md -DOUT=file.cpp -P ReadmeSnippet.cmake
file(READ ${README} readme)
set(heading "\n### In C++\n")
string(FIND "${readme}" "${heading}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no section \"### In C++\"")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
set(fence "\n```cpp\n")
string(FIND "${section}" "${fence}" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "${README}: no ```cpp block under \"### In C++\"")
endif()
string(LENGTH "${fence}" fence_length)
math(EXPR begin "${begin} + ${fence_length}")
string(SUBSTRING "${section}" ${begin} -1 section)
string(FIND "${section}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${README}: the ```cpp block under \"### In C++\" does not end")
endif()
string(SUBSTRING "${section}" 0 ${end} snippet)

set(address "\"127.0.0.1 8052\"")
string(REPLACE "${address}" "" without "${snippet}")
string(LENGTH "${snippet}" with_length)
string(LENGTH "${without}" without_length)
string(LENGTH "${address}" address_length)
math(EXPR count "(${with_length} - ${without_length}) / ${address_length}")
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${README}: the C++ typical run names ${address} ${count} times, not once")
endif()
string(REPLACE "${address}" "readmeEngine()" snippet "${snippet}")

set(source "// Generated from README.md by cmake/ReadmeSnippet.cmake; edit the README.
#include <cstdlib>
#include <string>
static std::string readmeEngine() {
  const char* engine = std::getenv(\"VANTREL_README_ENGINE\");
  return engine != nullptr ? engine : ${address};
}
${snippet}
")
file(WRITE ${OUT} "${source}")

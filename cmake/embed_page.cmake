# Turns page/index.html, with its stylesheet and script inlined, into the
# program's HTML constant. index.html names them the ordinary way so that the
# files also open in a browser while the page is being worked on.
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/style.css css)
file(READ ${PAGE_DIR}/app.js js)
string(REPLACE "<link rel=\"stylesheet\" href=\"style.css\">" "<style>\n${css}</style>" html "${html}")
string(REPLACE "<script src=\"app.js\"></script>" "<script>\n${js}</script>" html "${html}")
string(FIND "${html}" ")TAVRIN_PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "page text contains the literal delimiter")
endif()
# Split into pieces below the compiler's string literal limits.
set(out "// Generated from page/ by cmake/embed_page.cmake. Do not edit.\n#include \"page/page.h\"\nnamespace tavrin {\nconst char* const HTML =\n")
string(LENGTH "${html}" total)
set(pos 0)
while(pos LESS total)
  string(SUBSTRING "${html}" ${pos} 8000 piece)
  string(APPEND out "R\"TAVRIN_PAGE(${piece})TAVRIN_PAGE\"\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
string(APPEND out ";\n}  // namespace tavrin\n")
file(WRITE ${OUT}.tmp "${out}")
file(RENAME ${OUT}.tmp ${OUT})

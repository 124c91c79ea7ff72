# Writes a C++ source holding one font file's bytes, at build time:
#   cmake -DIN=<font file> -DOUT=<source> -DNAME=<symbol> -P embed_font.cmake
# The bytes are a package's data; only this build output holds a copy.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# 32 bytes a line, each as a \x escape, in adjacent string literals.
string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string(REPLACE "\n" "\"\n\"" hex "${hex}")
file(WRITE ${OUT}.tmp
"// Generated from ${IN}.\n#include <cstddef>\n\nnamespace qovi::gui::fontdata {\n"
"extern const char ${NAME}[];\nextern const size_t ${NAME}Size;\n"
"const char ${NAME}[] =\n\"${hex}\";\nconst size_t ${NAME}Size = ${size};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})

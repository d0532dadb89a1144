# Script mode: turns the bytes of IN into a C++ array named NAME in OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}\n"
    "extern const unsigned char ${NAME}[];\nextern const unsigned long ${NAME}_size;\n"
    "const unsigned char ${NAME}[] = {${bytes}0};\n"
    "const unsigned long ${NAME}_size = ${size};\n")

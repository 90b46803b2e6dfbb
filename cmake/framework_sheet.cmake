# Writes the CSS framework's sheet as the server serves it: the licence it is
# published under first, as a comment that minifiers and readers keep, then
# the sheet itself without its byte order mark (which would otherwise land
# inside the first rule) and without the link to a source map we do not serve.
# Invoked as: cmake -DSHEET=... -DLICENCE=... -DVERSION=... -DOUTPUT=... -P framework_sheet.cmake
cmake_policy(VERSION 3.25)
file(READ "${SHEET}" head HEX LIMIT 3)
if(head STREQUAL "efbbbf")
    file(READ "${SHEET}" sheet OFFSET 3)
else()
    file(READ "${SHEET}" sheet)
endif()
file(READ "${LICENCE}" licence)
string(REGEX REPLACE "/\\*# sourceMappingURL=[^*]*\\*/[ \t\r\n]*$" "" sheet "${sheet}")
string(REPLACE "*/" "* /" licence "${licence}")
file(WRITE "${OUTPUT}.tmp" "/*! neobrutalismcss ${VERSION}, as its npm package publishes it.\n\n${licence}*/\n${sheet}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

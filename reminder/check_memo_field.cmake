# Run after linking kivo10.exe: the memo field must stand at file offset
# 1401 (the length byte, 79) and 1402 (the 79 characters of the initial
# memo).  A build where it does not is removed, so it is never shipped.
file(READ "${FILE}" field OFFSET 1401 LIMIT 80 HEX)
set(text "memo: This is a useful little program.")
string(LENGTH "${text}" text_length)
math(EXPR pad "79 - ${text_length}")
string(REPEAT " " ${pad} spaces)
string(HEX "${text}${spaces}" expected)
set(expected "4f${expected}")
if(NOT field STREQUAL expected)
  file(REMOVE "${FILE}")
  message(FATAL_ERROR
    "${FILE}: the memo field is not at file offset 1401\n"
    "  found    ${field}\n  expected ${expected}")
endif()

/* Added to the default linker script: the memo field of kivo10.exe goes
   into the first, read-only segment right after the program interpreter's
   name, at address 1401 of a segment that starts at file offset 0, which
   makes its file offset 1401 as well. */
SECTIONS
{
  .memo_field SEGMENT_START("text-segment", 0) + 1401 :
  {
    KEEP(*(.memo_field))
  }
}
INSERT AFTER .interp;

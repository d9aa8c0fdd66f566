// The program table (see program_table.h).
#include "program_table.h"

namespace {

// The usage lines of each program (see program_table.h).
const char* const varnok_usage =
    "USAGE IS:\n"
    "\n"
    "VRK10 OP MD TF BD EX FS PS\n"
    "\n"
    "WHERE:\n"
    "OP - OPeration {B(reak)|J(oin)}\n"
    "     NOTE: make sure all breakfiles are available when joining\n"
    "MD - op MoDe {A(SCII)|B(inary)}\n"
    "TF - Target File {e.g. C:\\TEST\\BIG.FIL}\n"
    "     TF must exist if OP=B or OP=b\n"
    "     TF must not exist if OP=J or OP=j\n"
    "BD - Breakfile Directory {e.g. C:\\BRK}\n"
    "     BD must exist if OP=B or OP=b or OP=J or OP=j\n"
    "EX - breakfile EXtension {1-3 characters from: a-z, A-Z, 0-9, "
    "!@#$%&-_(){}`'}\n"
    "     avoid EX values like COM, EXE, OVL, BAT, BAK, BAS,... "
    "(EX=VRK suggested)\n"
    "FS - breakFile Size (bytes) {1-999999999  txt brkfiles FS+1 bytes "
    "long on disk}\n"
    "     1<=FS<=999999999 if OP=B or OP=b or OP=J or OP=j\n"
    "PS - PauSe for disk change {N(o)|Y(es)}\n"
    "     BD=?:\\ if PS=Y or PS=y {NOTE: the drives in TF and BD must "
    "be different}\n"
    "     ? is a character from {a-z, A-Z}\n";

// This program and OSKAVI take no parameters, so their texts tell what the program does instead.
const char* const quibel_usage =
    "quibel10 takes no parameters: it starts the concentration and hangman\n"
    "puzzle game on a grid of letters, with a line editor for its puzzle\n"
    "files.\n";

// pavlen_usage is the same text under the other program's name, so a change to the shared wording
// has to be made in both.
const char* const merlux_usage =
    "usage: merlux10 sourcedrv{e.g. c:\\} destdrv{e.g. a:\\}\n"
    "       must use :\\ above to guarantee root directory usage\n"
    "       both drive indicators must be two different alphabetic "
    "characters\n"
    "       destination drive must be a 360K/720K/1.2M/1.44M/2.88M "
    "floppy drive\n"
    "       In case of \"emergency\", press ^C or ^Break to abort MERLUX.\n"
    "IMPORTANT: If MERLUX aborts, the dir structure/FAT of either disk may "
    "be bad.\n";

const char* const pavlen_usage =
    "usage: pavlen10 sourcedrv{e.g. c:\\} destdrv{e.g. a:\\}\n"
    "       must use :\\ above to guarantee root directory usage\n"
    "       both drive indicators must be two different alphabetic "
    "characters\n"
    "       destination drive must be a 360K/720K/1.2M/1.44M/2.88M "
    "floppy drive\n"
    "       In case of \"emergency\", press ^C or ^Break to abort PAVLEN.\n"
    "IMPORTANT: If PAVLEN aborts, the dir structure/FAT of either disk may "
    "be bad.\n";

// A date starts with a century digit, 1 for 19 and 2 for 20: 18001010000 reads as 1, 80, 01, 01,
// 00, 00, midnight on January 1, 1980, and 29912312359 as 2, 99, 12, 31, 23, 59. The size limit
// 2147483647 is the largest signed 32-bit value.
const char* const torsel_usage =
    "usage: torsel10 drive fname ext losize hisize lodate hidate attr\n"
    "\n"
    "where:\n"
    "drive  single alphabetic character from abcdefghijklmnopqrstuvwxyz\n"
    "fname  1-8 valid characters that can contain ? and *\n"
    "ext    1-3 valid characters that can contain ? and * (use * if no "
    "ext)\n"
    "losize 0 - 2147483647 {2 gigabytes - 1}\n"
    "hisize losize - 2147483647\n"
    "lodate cyrmmddhhmm (e.g. 18001010000 is Jan 1, 1980 @ midnight)\n"
    "hidate lodate - 29912312359 (Dec 31, 2099 @ 11:59 pm in \"code\")\n"
    "attr   a string of any of the following characters: a, d, v, s, h, r, "
    "n(one)\n"
    "please use valid parameters or results will be unpredictable\n"
    "to redirect output, add a >|>> and con|prn|nul|valid fname at end of "
    "cmdline\n";

// The redirection note here and in torsel_usage relies on the console flag being off for both
// programs, which makes say write to standard output.
const char* const holmir_usage =
    "usage: holmir10 path filespec recurse\n"
    "where:\n"
    "path - valid path that exists on disk [e.g. C:\\PROG\\ASM]\n"
    "filespec - valid \"filename\" that may contain ? and * [volbls & "
    "subdirs skipped]\n"
    "recurse - Y for yes to do subdirectories--anything else causes no "
    "recursion\n"
    "to redirect output, add a >|>> and con|prn|nul|valid fname at end of "
    "cmdline\n";

const char* const wendro_usage =
    "usage: wendro10 sourcedrv{e.g. c:\\}\n"
    "       must use :\\ above to guarantee root directory usage\n"
    "       drive indicator must be an alphabetic characters\n"
    "       In case of \"emergency\", press ^C or ^Break to abort WENDRO.\n"
    "IMPORTANT: If WENDRO aborts, the dir structure/FAT of disk may be "
    "bad.\n";

// The second literal adds an empty last line: write_usage arrives with start on that line feed,
// takes a substring of length 0 and writes only a line end. The limit 32767 is the largest signed
// 16-bit value.
const char* const lusket_usage =
    "usage: lusket10 qty{1-32767} inf outf\n"
    "\n";

const char* const frimbo_usage =
    "usage: frimbo10 fname findstr repstr {both str's same length of "
    "nonblank chrs}\n"
    "       size of file fname must range from 1 to 64166 bytes in length\n";

const char* const oskavi_usage =
    "oskavi10 takes no parameters: it tosses a coin and answers yes or no\n"
    "at the moment a key is pressed.\n";

const char* const brunda_usage =
    "usage: brunda10 linesperpage txtfilename\n"
    "\n"
    "where:\n"
    "linesperpage - an integer from 1 to 2147483647\n"
    "txtfilename  - a valid, bonafide DOS text file [can contain ASCII "
    "12's] on disk\n";

// The memo is kept in the program file itself, which is why this program has its own pass_on line
// in the table.
const char* const kivo_usage =
    "usage: kivo10 message_string {maximum of 79 characters used to set "
    "memo}\n"
    "       kivo10 {to display memo set in the manner above}\n"
    "IMPORTANT: only let kivo10.exe [in the current directory] modify "
    "itself\n";

const char* const selkar_usage = "usage: selkar10 inputfnam outputfnam\n";

const char* const dravin_usage =
    "usage: dravin10 fname {fname must be a valid, nonexisting file "
    "name}\n"
    "       edit fname for use as an @file for such pgms as PKZIP, "
    "ARJ, LINK, etc.\n";

// Programs are looked up by file, which must be unique because find_program returns the first
// match. VARNOK has to stay first, as this_program falls back on programs[0]. Its file is VRK10,
// while each other entry adds 10 to its name, so file cannot be derived from name. Only KIVO gives
// the closing pass_on text; the others leave it null and get the general line of
// write_banner_head. A new entry also makes the count of fourteen in write_banner_offer wrong.
const program_info programs[] = {
    {"VARNOK", "VRK10", "VARNOK  1.0 - A DOS FILE-SPLITTER/MERGER", 7, true,
     true, varnok_usage},
    {"QUIBEL", "QUIBEL10", "QUIBEL 1.0 - The CONCENTRATION/HANGMAN game", -1,
     true, true, quibel_usage},
    {"MERLUX", "MERLUX10", "MERLUX 1.0 - Updates backup disks", 2, true, false,
     merlux_usage},
    {"TORSEL", "TORSEL10", "TORSEL 1.0 - The \"file-finding\" program", 8,
     false, false, torsel_usage},
    {"PAVLEN", "PAVLEN10", "PAVLEN 1.0 - The \"disk backup\" program", 2, true,
     false, pavlen_usage},
    {"HOLMIR", "HOLMIR10", "HOLMIR 1.0 - \"dir cmd\" for non MS-DOS 5.0+ OS", 3,
     false, false, holmir_usage},
    {"WENDRO", "WENDRO10", "WENDRO 1.0 - Nondestructive disk integrity tst", 1,
     true, false, wendro_usage},
    {"LUSKET", "LUSKET10", "LUSKET 1.0 - The \"photocopying\" program", 3, true,
     true, lusket_usage},
    {"FRIMBO", "FRIMBO10", "FRIMBO 1.0 - fast \"^QA\" from DOS", 3, false,
     false, frimbo_usage},
    {"OSKAVI", "OSKAVI10", "OSKAVI 1.0 - The \"coin-toss\" program", -1, true,
     false, oskavi_usage},
    {"BRUNDA", "BRUNDA10", "BRUNDA 1.0 - The \"page counting\" program", 2,
     false, false, brunda_usage},
    {"KIVO", "KIVO10", "KIVO 1.0 - The \"reminder\" program", 0, false, false,
     kivo_usage,
     "Pass it on without your memo: the memo is stored inside the program "
     "file."},
    {"SELKAR", "SELKAR10", "SELKAR 1.0 - The program \"silencer\"", 2, false,
     false, selkar_usage},
    {"DRAVIN", "DRAVIN10", "DRAVIN 1.0 - The \"@file\" filename collector", 1,
     false, false, dravin_usage},
};

struct running_program {
  // Null until set_running_program finds an entry, and null again when a later lookup fails.
  const program_info* info = nullptr;
};

running_program running;

}  // namespace

// The comparison is exact, case included: "KIVO10" is found, "kivo10" and "KIVO" are not. The
// pointer leads into the static table, so it stays valid for the whole run and is not the caller's
// to free.
const program_info* find_program(const std::string& program_file) {
  for (const auto& p : programs) {
    if (program_file == p.file) return &p;
  }
  return nullptr;
}

// Gives a usable entry even before a program is set: with info null the answer is VARNOK's. Only
// the result of set_running_program tells the two cases apart.
const program_info& this_program() {
  return running.info ? *running.info : programs[0];
}

bool set_running_program(const std::string& program_file) {
  // Stored before it is tested, so an unknown name also drops the program set earlier. frame_start
  // ends the process on false before it reads this_program.
  running.info = find_program(program_file);
  return running.info != nullptr;
}

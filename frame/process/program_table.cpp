// The program table (see program_table.h).
#include "program_table.h"

namespace {

const program_info programs[] = {
    {"VARNOK", "VRK10", "VARNOK  1.0 - A DOS FILE-SPLITTER/MERGER", 7, true,
     true},
    {"QUIBEL", "QUIBEL10", "QUIBEL 1.0 - The CONCENTRATION/HANGMAN game", -1,
     true, true},
    {"MERLUX", "MERLUX10", "MERLUX 1.0 - Updates backup disks", 2, true, false},
    {"TORSEL", "TORSEL10", "TORSEL 1.0 - The \"file-finding\" program", 8,
     false, false},
    {"PAVLEN", "PAVLEN10", "PAVLEN 1.0 - The \"disk backup\" program", 2, true,
     false},
    {"HOLMIR", "HOLMIR10", "HOLMIR 1.0 - \"dir cmd\" for non MS-DOS 5.0+ OS", 3,
     false, false},
    {"WENDRO", "WENDRO10", "WENDRO 1.0 - Nondestructive disk integrity tst", 1,
     true, false},
    {"LUSKET", "LUSKET10", "LUSKET 1.0 - The \"photocopying\" program", 3, true,
     true},
    {"FRIMBO", "FRIMBO10", "FRIMBO 1.0 - fast \"^QA\" from DOS", 3, false,
     false},
    {"OSKAVI", "OSKAVI10", "OSKAVI 1.0 - The \"coin-toss\" program", -1, true,
     false},
    {"BRUNDA", "BRUNDA10", "BRUNDA 1.0 - The \"page counting\" program", 2,
     false, false},
    {"KIVO", "KIVO10", "KIVO 1.0 - The \"reminder\" program", 0, false, false},
    {"SELKAR", "SELKAR10", "SELKAR 1.0 - The program \"silencer\"", 2, false,
     false},
    {"DRAVIN", "DRAVIN10", "DRAVIN 1.0 - The \"@file\" filename collector", 1,
     false, false},
};

struct running_program {
  const program_info* info = nullptr;
};

running_program running;

}  // namespace

const program_info* find_program(const std::string& program_file) {
  for (const auto& p : programs) {
    if (program_file == p.file) return &p;
  }
  return nullptr;
}

const program_info& this_program() {
  return running.info ? *running.info : programs[0];
}

bool set_running_program(const std::string& program_file) {
  running.info = find_program(program_file);
  return running.info != nullptr;
}

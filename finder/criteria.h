// The finder's criteria: the name pattern and its 12-position name test,
// the date code of an entry, and the combined test of an entry against the
// program-wide search criteria.  The directory sizer uses the name pattern
// and the name test from here as well.
#pragma once

#include <cstdint>
#include <string>

#include "dos_services.h"

struct search_criteria_record {
  std::uint8_t drive_number = 0;  // 1 = A, 2 = B, 3 = C ...
  std::string name_pattern;       // NNNNNNNN.EEE, "?" for any character
  std::int32_t low_size = 0;
  std::int32_t high_size = 0;
  double low_date = 0;
  double high_date = 0;
  std::uint8_t attr_mask = 0;
};

// Filled once by parse_criteria, only read afterwards.
extern search_criteria_record search_criteria;

// Reads parameters 1 to 8 and fills search_criteria.
void parse_criteria();

// The pieces of parse_criteria, one per kind of parameter.
std::uint8_t drive_number_from(const std::string& drive);
std::int32_t size_from(const std::string& size);
double date_from(const std::string& date);
std::uint8_t attr_mask_from(const std::string& letters);

// The name pattern from a name part and an extension part: upper-cased,
// every "*" one "?", the name filled with "?" to 8 characters, ".", the
// extension filled with "?" to 3 characters.  Nothing is cut here.
std::string name_pattern_from(const std::string& name_part,
                              const std::string& ext_part);

// The 12-character comparison form of an entry name: COMMAND?.COM,
// README??.???, A???????.B??.
std::string name_form(const std::string& name);

// Positions 1 to 12: "?" in the pattern or the same character.
bool name_test(const std::string& pattern, const std::string& form);

// The date code c yy mm dd hh mm of a DOS time, as a real number.
double date_code(dos_time time);

// The name, size, date and attribute tests against search_criteria.
bool entry_matches(const dir_entry& entry);

// The finder's name pattern, name form, name test, date code and the
// combined entry test.
#include "criteria.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Packs a date and time as DOS does: years since 1980 from bit 25, then month, day, hour, minute,
// and seconds in steps of two. 1993-06-15 14:30:22 becomes 13, 6, 15, 14, 30 and 11 in their
// fields. Nothing is range checked: a year before 1980 wraps around, and a field that is too large
// spills into its neighbour. The latest year that fits is 2107, stored as 127.
dos_time pack(unsigned year, unsigned month, unsigned day, unsigned hour,
              unsigned minute, unsigned second) {
  // The shifts bind tighter than the bitwise or, so no further parentheses are needed. Halving
  // drops the odd second: 59 is stored as 29.
  return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 |
         minute << 5 | second / 2;
}

struct pattern_case {
  const char* name_part;
  const char* ext_part;
  const char* pattern;
};

class name_patterns : public testing::TestWithParam<pattern_case> {};

TEST_P(name_patterns, builds_twelve_positions) {
  const pattern_case& c = GetParam();
  EXPECT_EQ(name_pattern_from(c.name_part, c.ext_part), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    table, name_patterns,
    testing::Values(pattern_case{"*", "*", "????????.???"},
                    pattern_case{"AB", "TXT", "AB??????.TXT"},
                    pattern_case{"*A", "*", "?A??????.???"},
                    pattern_case{"read*me", "c", "READ?ME?.C??"},
                    pattern_case{"a**b", "t*", "A??B????.T??"},
                    pattern_case{"abcdefghij", "x", "ABCDEFGHIJ.X??"},
                    pattern_case{"12345678", "abcd", "12345678.ABCD"}));

struct form_case {
  const char* name;
  const char* form;
};

class name_forms : public testing::TestWithParam<form_case> {};

TEST_P(name_forms, fills_both_parts) {
  const form_case& c = GetParam();
  EXPECT_EQ(name_form(c.name), c.form);
}

// Unlike a pattern, a form is cut as well as filled, so it has twelve positions here whatever the
// name: ABCDEFGHIJ.TXT loses IJ and AB.CDEF loses F. A name with a bare trailing dot gets the same
// empty extension as one without a dot.
INSTANTIATE_TEST_SUITE_P(
    table, name_forms,
    testing::Values(form_case{"COMMAND.COM", "COMMAND?.COM"},
                    form_case{"README", "README??.???"},
                    form_case{"A.B", "A???????.B??"},
                    form_case{"abc.txt", "ABC?????.TXT"},
                    form_case{"ABCDEFGHIJK", "ABCDEFGH.???"},
                    form_case{"AB.CDEF", "AB??????.CDE"},
                    form_case{"ABCDEFGHIJ.TXT", "ABCDEFGH.TXT"},
                    form_case{"X.", "X???????.???"},
                    form_case{"", "????????.???"}));

struct test_case {
  const char* name_part;
  const char* ext_part;
  const char* entry_name;
  bool passes;
};

// Runs both builders before the comparison, so a failure here may come from name_pattern_from or
// name_form as well as from name_test; the two tables above tell which.
class name_tests : public testing::TestWithParam<test_case> {};

TEST_P(name_tests, compares_twelve_positions) {
  const test_case& c = GetParam();
  EXPECT_EQ(name_test(name_pattern_from(c.name_part, c.ext_part),
                      name_form(c.entry_name)),
            c.passes)
      << c.name_part << "." << c.ext_part << " against " << c.entry_name;
}

// A question mark is a wildcard in the pattern only. In the form it is mere filling, which a
// letter in the pattern does not match: AB rejects A.TXT because B meets a question mark. A name
// part without stars therefore works as a prefix, and README accepts README1.DOC.
INSTANTIATE_TEST_SUITE_P(
    table, name_tests,
    testing::Values(
        test_case{"*", "*", "ANYTHING.ZIP", true},
        test_case{"*", "*", "NOEXT", true},
        test_case{"AB", "*", "AB.TXT", true},
        test_case{"AB", "*", "ABCDEFGH.TXT", true},
        test_case{"AB", "*", "A.TXT", false},
        test_case{"ABC", "*", "AB.TXT", false},
        test_case{"*A", "*", "BAD.X", true},
        test_case{"*A", "*", "ABC.X", false},
        test_case{"*", "???", "X.TXT", true}, test_case{"*", "???", "X", true},
        test_case{"*", "TXT", "X.TXT", true},
        test_case{"*", "TXT", "X.TX", false}, test_case{"*", "TXT", "X", false},
        test_case{"*", "T", "X", false}, test_case{"*", "T", "X.TAB", true},
        test_case{"README", "*", "README", true},
        test_case{"README", "*", "README.TXT", true},
        test_case{"README", "*", "README1.DOC", true},
        test_case{"README", "*", "READ.ME", false},
        test_case{"*", "C", "XA.CPP", true},
        test_case{"*A", "C", "XA.CPP", true},
        test_case{"*A", "C", "XB.CPP", false},
        test_case{"*A", "C", "XA.H", false},
        // Only the first 12 positions count: the dot moved past position 9
        // never matches a real name.
        test_case{"abcdefghij", "*", "ABCDEFGH.IJ", false}));

// The code is a decimal number of eleven digits, too large for 32 bits. A double holds whole
// numbers of this size exactly, which is why the test may compare with plain equality.
struct date_case {
  dos_time time;
  double code;
};

class date_codes : public testing::TestWithParam<date_case> {};

TEST_P(date_codes, century_year_month_day_hour_minute) {
  EXPECT_EQ(date_code(GetParam().time), GetParam().code);
}

// The digits are one for the century, then two each for year, month, day, hour and minute:
// 1993-06-15 14:30 gives 1 93 06 15 14 30. Seconds are dropped. The century digit stays 2 from
// 2100 on, so 2100 is coded like 2000 and codes follow the calendar only up to 2099.
INSTANTIATE_TEST_SUITE_P(
    table, date_codes,
    testing::Values(date_case{pack(1993, 6, 15, 14, 30, 22), 19306151430.0},
                    date_case{pack(1980, 1, 1, 0, 0, 0), 18001010000.0},
                    date_case{pack(1999, 12, 31, 23, 59, 59), 19912312359.0},
                    date_case{pack(2000, 1, 1, 0, 0, 59), 20001010000.0},
                    date_case{pack(2099, 12, 31, 23, 59, 58), 29912312359.0},
                    date_case{pack(2100, 5, 6, 7, 8, 0), 20005060708.0},
                    date_case{pack(2107, 12, 31, 23, 59, 58), 20712312359.0},
                    date_case{0, 18000000000.0}));

// A dollar sign introduces hexadecimal, so $10 is 16. Text that is no number and a value above
// 2147483647 both give 0, which the caller cannot tell from a real zero.
TEST(parameter_conversion, sizes_are_signed_numbers_or_zero) {
  EXPECT_EQ(size_from("-1"), -1);
  EXPECT_EQ(size_from("$10"), 16);
  EXPECT_EQ(size_from("+5"), 5);
  EXPECT_EQ(size_from("2147483647"), 2147483647);
  EXPECT_EQ(size_from("2147483648"), 0);
  EXPECT_EQ(size_from("1k"), 0);
  EXPECT_EQ(size_from("-"), 0);
}

TEST(parameter_conversion, dates_are_real_numbers_or_zero) {
  EXPECT_EQ(date_from("18001010000"), 18001010000.0);
  EXPECT_EQ(date_from("29912312359"), 29912312359.0);
  EXPECT_EQ(date_from("abc"), 0.0);
  EXPECT_EQ(date_from("1.5"), 0.0);  // "1.5.0" is no number
  EXPECT_EQ(date_from("-7"), -7.0);
}

// Letters count in either case, and n as well as unknown letters add no bits, so a mask of 0 can
// come from "n" or from plain nonsense.
TEST(parameter_conversion, attribute_letters_add_bits) {
  EXPECT_EQ(attr_mask_from("n"), 0);
  EXPECT_EQ(attr_mask_from("d"), attr_directory);
  EXPECT_EQ(attr_mask_from("ahsdvr"), attr_any);
  EXPECT_EQ(attr_mask_from("RrHh"), attr_read_only | attr_hidden);
  EXPECT_EQ(attr_mask_from("xyz*"), 0);
  // Only the first 13 letters are looked at.
  EXPECT_EQ(attr_mask_from("nnnnnnnnnnnnnh"), 0);
  // With one n fewer the h stands in thirteenth place, the last one that is read.
  EXPECT_EQ(attr_mask_from("nnnnnnnnnnnnh"), attr_hidden);
}

TEST(parameter_conversion, drive_letter_in_either_case) {
  EXPECT_EQ(drive_number_from("c"), 3);
  EXPECT_EQ(drive_number_from("C"), 3);
  EXPECT_EQ(drive_number_from("a"), 1);
  // Only the first letter decides: z is the 26th.
  EXPECT_EQ(drive_number_from("zz"), 26);
}

// The combined test over one entry; the criteria pass everything but the
// field under test.
dir_entry entry_of(const char* name, std::uint8_t attribute, std::int32_t size,
                   dos_time time) {
  dir_entry entry;
  entry.name = name;
  entry.attribute = attribute;
  entry.size = size;
  entry.time = time;
  return entry;
}

// The criteria are one shared object that keeps its values between tests, so each test must call
// this before it narrows a field. The low date is the first minute of 1980; an entry whose time is
// 0 has month and day 0 and still falls below it.
void pass_everything() {
  search_criteria.name_pattern = name_pattern_from("*", "*");
  search_criteria.low_size = 0;
  search_criteria.high_size = 2147483647;
  search_criteria.low_date = 18001010000.0;
  search_criteria.high_date = 29912312359.0;
  search_criteria.attr_mask = attr_any;
}

struct attr_case {
  const char* letters;
  std::uint8_t attribute;
  bool passes;
};

class attribute_test : public testing::TestWithParam<attr_case> {};

TEST_P(attribute_test, any_of_the_letters_or_no_bits) {
  pass_everything();
  search_criteria.attr_mask = attr_mask_from(GetParam().letters);
  dir_entry entry =
      entry_of("X.Y", GetParam().attribute, 0, pack(1990, 1, 1, 0, 0, 0));
  EXPECT_EQ(entry_matches(entry), GetParam().passes)
      << GetParam().letters << " with attribute " << +GetParam().attribute;
}

// An entry passes when its attribute shares at least one bit with the mask, or has no bits at all.
// So "dr" accepts 0x21 through the read-only bit although the other bit was not asked for, and "d"
// accepts 0x00 but not 0x20.
INSTANTIATE_TEST_SUITE_P(
    table, attribute_test,
    testing::Values(attr_case{"n", 0x00, true}, attr_case{"n", 0x20, false},
                    attr_case{"n", 0x01, false}, attr_case{"d", 0x10, true},
                    attr_case{"d", 0x00, true}, attr_case{"d", 0x20, false},
                    attr_case{"a", 0x22, true}, attr_case{"h", 0x22, true},
                    attr_case{"s", 0x22, false}, attr_case{"dr", 0x01, true},
                    attr_case{"dr", 0x21, true}, attr_case{"dr", 0x06, false},
                    attr_case{"v", 0x08, true}, attr_case{"ahsdr", 0x08, false},
                    attr_case{"ahsdvr", 0x3F, true}));

TEST(entry_matches, size_range_is_inclusive_and_signed) {
  pass_everything();
  dos_time t = pack(1990, 1, 1, 0, 0, 0);
  // Directories are entered with size 0 here, so the range from -1 to 0 admits them together with
  // empty files.
  search_criteria.low_size = -1;
  search_criteria.high_size = 0;
  EXPECT_TRUE(entry_matches(entry_of("DIR", attr_directory, 0, t)));
  EXPECT_TRUE(entry_matches(entry_of("EMPTY", 0x20, 0, t)));
  EXPECT_FALSE(entry_matches(entry_of("ONE", 0x20, 1, t)));
  search_criteria.low_size = 16;
  search_criteria.high_size = 16;
  EXPECT_TRUE(entry_matches(entry_of("SIXTEEN", 0x20, 16, t)));
  EXPECT_FALSE(entry_matches(entry_of("FIFTEEN", 0x20, 15, t)));
  search_criteria.low_size = 10;
  search_criteria.high_size = 5;  // a low bound above the high finds nothing
  EXPECT_FALSE(entry_matches(entry_of("SEVEN", 0x20, 7, t)));
}

TEST(entry_matches, date_range_compares_codes) {
  pass_everything();
  // Both bounds name the same minute. 23:59:59 still lies inside because the code has no seconds,
  // while the first minute of 2000 gives 20001010000 and lies above.
  search_criteria.low_date = 19912312359.0;
  search_criteria.high_date = 19912312359.0;
  EXPECT_TRUE(entry_matches(
      entry_of("LAST.99", 0x20, 1, pack(1999, 12, 31, 23, 59, 59))));
  EXPECT_FALSE(
      entry_matches(entry_of("FIRST.00", 0x20, 1, pack(2000, 1, 1, 0, 0, 59))));
  pass_everything();
  // Time 0 gives 18000000000, just below the low bound of 18001010000.
  EXPECT_FALSE(entry_matches(entry_of("ZERO", 0x20, 1, 0)));
  EXPECT_TRUE(
      entry_matches(entry_of("LATE", 0x20, 1, pack(2107, 12, 31, 23, 59, 58))));
  // Text that is no number turns the high bound into 0, below every real date code, so nothing is
  // found.
  search_criteria.high_date = date_from("abc");
  EXPECT_FALSE(
      entry_matches(entry_of("ANY", 0x20, 1, pack(1990, 1, 1, 0, 0, 0))));
}

TEST(entry_matches, name_pattern_takes_part) {
  pass_everything();
  search_criteria.name_pattern = name_pattern_from("ab", "*");
  dos_time t = pack(1990, 1, 1, 0, 0, 0);
  EXPECT_TRUE(entry_matches(entry_of("ABCD.TXT", 0x20, 1, t)));
  EXPECT_FALSE(entry_matches(entry_of("ACBD.TXT", 0x20, 1, t)));
}

}  // namespace

// DOS names and wildcard matching in the 11-character form.
#include <gtest/gtest.h>

#include "code_page.h"
#include "dos_names.h"

using namespace dos_layer;

// Checks the DOS name rules: wildcard patterns against names, the cutting and upper-casing of path
// parts, device names and valid short names. Two tables feed one parameterized test body each, and
// the remaining tests call the functions directly. The code page is shared by the whole process,
// so the test that loads another one has to put 437 back for the rows that expect it.
struct match_case {
  const char* pattern;
  const char* name;
  bool matches;
};

class wildcards : public ::testing::TestWithParam<match_case> {};

TEST_P(wildcards, match_as_dos_does) {
  const match_case& c = GetParam();
  // Both sides are put into the 11-character form first, so a missing character is a blank in its
  // field. That is why FOO? matches FOO: the ? accepts the blank in fourth place, while the fifth
  // character of FOOAB has nothing to match.
  EXPECT_EQ(form_matches(pattern_form(c.pattern), name_form(c.name)), c.matches)
      << c.pattern << " against " << c.name;
}

// Tests are named by row number, since patterns hold characters that a test name may not have. A
// row put in the middle renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(
    table, wildcards,
    ::testing::Values(
        match_case{"*.*", "README.TXT", true}, match_case{"*.*", "NOEXT", true},
        match_case{"*.*", ".", true}, match_case{"*.*", "..", true},
        match_case{"*", "NOEXT", true}, match_case{"*", "README.TXT", false},
        match_case{"*.", "NOEXT", true}, match_case{"*.", "README.TXT", false},
        match_case{"FOO?", "FOO", true}, match_case{"FOO?", "FOOA", true},
        match_case{"FOO?", "FOOAB", false},
        // Characters after * in its field are ignored: A*B.C is A*.C.
        match_case{"A*B.C", "AXYZ.C", true}, match_case{"A*B.C", "AB.C", true},
        match_case{"A*B.C", "BB.C", false}, match_case{"*.T?T", "X.TXT", true},
        match_case{"*.T?T", "X.TT", false}, match_case{"???", "AB", true},
        match_case{"???", "ABCD", false},
        match_case{"*A", "XYZ", true},  // the A after * is dropped
        match_case{"README.TXT", "README.TXT", true},
        match_case{"README.TXT", "README.TX", false},
        match_case{"*.TXT", "A.TXT", true}, match_case{".TXT", "A.TXT", false},
        match_case{"..", "..", true}, match_case{"..", ".", false},
        match_case{".", ".", true}),
    [](const auto& info) { return std::to_string(info.index); });

struct part_case {
  const char* part;
  bool wildcards;
  bool ok;
  const char* out;
};

class name_parts : public ::testing::TestWithParam<part_case> {};

TEST_P(name_parts, cut_and_upper_cased) {
  const part_case& c = GetParam();
  std::string out;
  EXPECT_EQ(dos_name_part(c.part, c.wildcards, out), c.ok) << c.part;
  // After a refusal the content of out is not checked, so the "" in those rows is only a filler.
  if (c.ok) {
    EXPECT_EQ(out, c.out) << c.part;
  }
}

// Long fields are cut, not refused: longfilename.text keeps 8 and 3 characters and gives
// LONGFILE.TEX. A second dot, a blank or an empty base name is refused, and wildcards pass only
// when the flag allows them.
INSTANTIATE_TEST_SUITE_P(
    table, name_parts,
    ::testing::Values(
        part_case{"readme.txt", false, true, "README.TXT"},
        part_case{"longfilename.text", false, true, "LONGFILE.TEX"},
        part_case{"abc.", false, true, "ABC"},
        part_case{"a.b.c", false, false, ""},
        part_case{"a+b", false, false, ""}, part_case{"a b", false, false, ""},
        part_case{"x*.t?t", false, false, ""},
        part_case{"x*.t?t", true, true, "X*.T?T"},
        part_case{"\xe9t\xe9.txt", false, true, "\xe9T\xe9.TXT"},
        // Code page 437: e acute 82h has its capital 90h, a grave 85h has
        // none; box drawing C4h is a name character.
        part_case{"caf\x82.t\x85", false, true, "CAF\x90.T\x85"},
        part_case{"\xc4\x82*", true, true, "\xc4\x90*"},
        part_case{"{a}~!.$$$", false, true, "{A}~!.$$$"},
        part_case{"", false, false, ""}, part_case{".txt", false, false, ""}),
    [](const auto& info) { return std::to_string(info.index); });

// The upper-casing follows the process's code page, for the parts of a
// path and the names on a disk alike.
TEST(name_parts, upper_cased_by_the_code_page) {
  std::string error, out;
  ASSERT_TRUE(load_dos_code_page("850", error)) << error;
  EXPECT_TRUE(dos_name_part("voil\x85.\x8b", false, out));
  EXPECT_EQ(out, "VOIL\xb7.\xd8");  // A grave B7h, I diaeresis D8h
  EXPECT_TRUE(stored_form("voil\x85", out));
  // The stored form has no dot: five characters and three blanks for the name, then three blanks
  // for the extension, 11 in all.
  EXPECT_EQ(out,
            "VOIL\xb7   "
            "   ");
  ASSERT_TRUE(load_dos_code_page("437", error)) << error;
  EXPECT_TRUE(dos_name_part("voil\x85", false, out));
  EXPECT_EQ(out, "VOIL\x85");
}

// The extension does not count and neither does case. CONFIG.SYS shows that beginning with CON is
// not enough, and COM5 that the COM names end at 4.
TEST(device_names, with_or_without_extension) {
  EXPECT_EQ(device_name_of("NUL"), "NUL");
  EXPECT_EQ(device_name_of("nul.txt"), "NUL");
  EXPECT_EQ(device_name_of("COM4"), "COM4");
  EXPECT_EQ(device_name_of("COM5"), "");
  EXPECT_EQ(device_name_of("CONFIG.SYS"), "");
}

// Unlike dos_name_part, this check repairs nothing: lower case and overlong fields are refused.
TEST(short_names, validity) {
  EXPECT_TRUE(valid_short_name("README.TXT"));
  EXPECT_TRUE(valid_short_name("A"));
  EXPECT_FALSE(valid_short_name("readme.txt"));
  EXPECT_FALSE(valid_short_name("TOOLONGNAME"));
  EXPECT_FALSE(valid_short_name("A.TEXT"));
  EXPECT_FALSE(valid_short_name("A."));
  EXPECT_FALSE(valid_short_name(".A"));
  EXPECT_FALSE(valid_short_name("A B"));
}

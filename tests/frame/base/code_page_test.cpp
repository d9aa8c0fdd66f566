// The DOS code page tables: names between UTF-8 and code pages 437, 850
// and 866, the code page's upper case, invalid UTF-8, unknown code pages.
#include "code_page.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

namespace {

using dos_layer::code_page;

// Uses EXPECT because ASSERT may only stand in a function returning void. After a failed load the
// test is marked as failed but still goes on with the returned object.
code_page loaded(unsigned n) {
  code_page cp;
  EXPECT_TRUE(cp.load(n)) << n;
  return cp;
}

// A default constructed code_page must already work as 437, without any call of load.
TEST(code_page, built_in_437_is_iconvs_437) {
  const code_page built_in;
  const code_page cp = loaded(437);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(built_in.to_unicode(static_cast<std::uint8_t>(b)),
              cp.to_unicode(static_cast<std::uint8_t>(b)))
        << b;
  }
}

TEST(code_page, names) {
  // Some literals are split after an escape because a hexadecimal escape takes in every hex digit
  // that follows: \xE1 directly before "e.doc" would swallow the e. The upper column follows the
  // page, not the language: à stays \x85 in 437, which has no capital for it, but becomes \xB7 in
  // 850.
  const struct {
    unsigned page;
    const char* host;
    const char* dos;  // nullptr: not representable
    const char* upper;
  } cases[] = {
      {437, "café.txt", "caf\x82.txt", "CAF\x90.TXT"},
      {437, "Straße.doc",
       "Stra\xE1"
       "e.doc",
       "STRA\xE1"
       "E.DOC"},
      {437, "naïve.txt", "na\x8Bve.txt", "NA\x8BVE.TXT"},  // no capital I
      {437, "ä ñ à ç å æ ü ö", "\x84 \xA4 \x85 \x87 \x86 \x91 \x81 \x94",
       "\x8E \xA5 \x85 \x80 \x8F \x92 \x9A \x99"},
      {437, "RÉSUMÉ.TXT", "R\x90SUM\x90.TXT", "R\x90SUM\x90.TXT"},
      {437, "€uro.txt", nullptr, nullptr},
      {437, "łódź", nullptr, nullptr},
      {437, "cafe\xCC\x81.txt", nullptr, nullptr},  // decomposed e acute
      {850, "café.txt", "caf\x82.txt", "CAF\x90.TXT"},
      {850, "à ï ø ã", "\x85 \x8B \x9B \xC6", "\xB7 \xD8 \x9D \xC7"},
      {850, "Straße.doc",
       "Stra\xE1"
       "e.doc",
       "STRA\xE1"
       "E.DOC"},
      {850, "łódź", nullptr, nullptr},
      {850, "π.txt", nullptr, nullptr},  // 437's pi, not in 850
      {866, "привет.txt", "\xAF\xE0\xA8\xA2\xA5\xE2.txt",
       "\x8F\x90\x88\x82\x85\x92.TXT"},
      {866, "ёлка", "\xF1\xAB\xAA\xA0", "\xF0\x8B\x8A\x80"},
      {866, "café.txt", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " " + c.host);
    const code_page cp = loaded(c.page);
    std::string dos;
    const bool ok = cp.host_to_dos(c.host, dos);
    ASSERT_EQ(ok, c.dos != nullptr);
    // The expected strings are null from here on for such a case, and comparing a std::string with
    // a null pointer is undefined.
    if (!ok) continue;
    EXPECT_EQ(dos, c.dos);
    EXPECT_EQ(cp.upper(dos), c.upper);
    EXPECT_EQ(cp.dos_to_host(dos), c.host);  // round trip by name
    EXPECT_EQ(cp.argument_to_dos(c.host), c.dos);
    EXPECT_EQ(cp.dos_to_terminal(dos), c.host);
  }
}

TEST(code_page, every_byte_round_trips) {
  for (unsigned page : {437u, 850u, 852u, 866u}) {
    const code_page cp = loaded(page);
    for (int b = 128; b < 256; ++b) {
      SCOPED_TRACE(std::to_string(page) + " byte " + std::to_string(b));
      const std::string dos(1, static_cast<char>(b));
      // In these four pages each byte of the upper half must have a character; 0 means that there
      // is none.
      ASSERT_NE(cp.to_unicode(static_cast<std::uint8_t>(b)), 0u);
      const std::string host = cp.dos_to_host(dos);
      EXPECT_TRUE(dos_layer::is_valid_utf8(host));
      std::string back;
      ASSERT_TRUE(cp.host_to_dos(host, back));
      // This also shows that no two bytes share a character: the way back could return only one of
      // them.
      EXPECT_EQ(back, dos);
      const std::uint8_t up = cp.upper(static_cast<std::uint8_t>(b));
      // Upper casing twice must change nothing more, or names compared after a second pass could
      // differ.
      EXPECT_EQ(cp.upper(up), up);
    }
  }
}

// The upper case table agrees with glibc's towupper under C.UTF-8 (used
// here only as the judge; the layer has a table of its own).
TEST(code_page, upper_agrees_with_glibc) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  for (unsigned page : {437u, 737u, 850u, 852u, 855u, 857u, 866u, 869u}) {
    code_page cp;
    // A page that cannot be loaded is passed over without a failure, so the number of pages really
    // compared may vary.
    if (!cp.load(page)) continue;
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      const char32_t u = cp.to_unicode(byte);
      if (u == 0) continue;
      const int cap = cp.from_unicode(
          static_cast<char32_t>(towupper_l(static_cast<wint_t>(u), utf8)));
      // ASCII bytes other than a to z must stay as they are. For the rest the library's capital
      // counts only if the page holds it: ï in 437 is \x8B, its capital is missing, from_unicode
      // gives a negative number, and the byte itself is expected.
      const std::uint8_t expected =
          b < 128 && !(b >= 'a' && b <= 'z')
              ? byte
              : (cap >= 0 ? static_cast<std::uint8_t>(cap) : byte);
      EXPECT_EQ(cp.upper(byte), expected)
          << "code page " << page << " byte " << b << " U+" << std::hex
          << static_cast<unsigned>(u);
    }
  }
  // Reached even after mismatches, since the loop uses only EXPECT, which does not leave the
  // function.
  freelocale(utf8);
}

TEST(code_page, invalid_utf8_passes_unchanged) {
  const code_page cp = loaded(437);
  // The strings hold a stray lead byte, an overlong form, a surrogate, a value above U+10FFFF, a
  // cut sequence and lone continuation bytes. The last one shows that it is all or nothing: one
  // bad byte keeps even the valid é before it unconverted.
  for (const char* s : {"caf\xE9.txt", "\xC0\xAF", "\xED\xA0\x80.txt",
                        "\xF4\x90\x80\x80", "tail\xC3", "\x82\x90", "é\xFF"}) {
    SCOPED_TRACE(s);
    std::string dos;
    ASSERT_TRUE(cp.host_to_dos(s, dos));
    EXPECT_EQ(dos, s);
    EXPECT_EQ(cp.argument_to_dos(s), s);
  }
}

TEST(code_page, arguments) {
  const code_page cp = loaded(437);
  EXPECT_EQ(cp.argument_to_dos("1 CAFÉ.TXT OUT.TXT"), "1 CAF\x90.TXT OUT.TXT");
  // A character 437 lacks is the one byte no name holds: never a '?'
  // wildcard, nor the code page characters of its UTF-8 bytes.
  EXPECT_EQ(cp.argument_to_dos("a€b.txt"),
            "a\x7F"
            "b.txt");
  EXPECT_EQ(cp.argument_to_dos("NAÏVE.TXT"), "NA\x7FVE.TXT");
  // Control bytes go to the terminal as they are, so line ends and the bell keep working.
  EXPECT_EQ(cp.dos_to_terminal("CAF\x90.TXT\r\n\x07"), "CAFÉ.TXT\r\n\x07");
  EXPECT_EQ(cp.dos_to_terminal("\xC9\xCD\xBB"), "╔═╗");
}

TEST(code_page, settings) {
  const struct {
    const char* setting;
    bool ok;
    unsigned number;
  } cases[] = {
      {nullptr, true, 437},      {"", true, 437},    {"437", true, 437},
      {"850", true, 850},        {"852", true, 852}, {"866", true, 866},
      {"999", false, 0},         {"abc", false, 0},  {"850x", false, 0},
      {"-850", false, 0},        {"932", false, 0},  // multi-byte
      {"037", false, 0},                             // not ASCII-based
      {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    code_page cp;
    // Starting from 866 makes both outcomes visible: an unset or empty setting must really switch
    // to 437, and a refused one must leave 866 in place.
    ASSERT_TRUE(cp.load(866));
    std::string error;
    ASSERT_EQ(cp.load_setting(c.setting, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(cp.number(), c.number);
      EXPECT_TRUE(error.empty());
    } else {
      // One line naming the setting; the tables are left as they were.
      EXPECT_EQ(error.rfind(std::string("DOSCODEPAGE=") + c.setting, 0), 0u)
          << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      EXPECT_EQ(cp.number(), 866u);
      // Byte 0x80 is the Cyrillic capital A in 866 but Ç in 437, so this checks the table itself
      // and not just the stored number.
      EXPECT_EQ(cp.to_unicode(0x80), U'\u0410');
    }
  }
}

}  // namespace

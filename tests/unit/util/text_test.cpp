// Trimming: Unicode White_Space for what "trimmed" means, ASCII for protocol padding.
#include <gtest/gtest.h>

#include <string>

#include "guardian_core/util/text.hpp"

namespace {

using guardian_core::trim;
using guardian_core::trim_unicode_space;

// Each input goes through both trimmers. trim_unicode_space strips leading and trailing Unicode
// White_Space decoded from UTF-8, while trim strips only ASCII white space, so non-ASCII spaces
// survive it.
TEST(Trim, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string unicode;  // trim_unicode_space
    std::string ascii;    // trim
  };
  // Ill-formed bytes, and characters that only share a space's lead bytes, must stay, so whole
  // well-formed sequences have to match; in " \x80" both trimmers drop only the ASCII space.
  const Case cases[] = {
      {"ASCII white space", " \t\n\v\f\rIdeo \r\n", "Ideo", "Ideo"},
      {"ideographic space", "\u3000Ideo\u3000", "Ideo", "\u3000Ideo\u3000"},
      {"no-break spaces", "\u00a0\u202f名字 \u00a0", "名字", "\u00a0\u202f名字 \u00a0"},
      {"next line, ogham, line and paragraph separators", "\u0085\u1680x\u2028\u2029", "x",
       "\u0085\u1680x\u2028\u2029"},
      {"the U+2000 block to its end", "\u2000\u2005\u200ax\u2009\u205f", "x", "\u2000\u2005\u200ax\u2009\u205f"},
      {"inner white space stays", "\u3000a\u3000b c\u3000", "a\u3000b c", "\u3000a\u3000b c\u3000"},
      {"only white space", "\u3000 \u00a0\t", "", "\u3000 \u00a0"},
      {"empty", "", "", ""},
      {"zero width space and BOM are no white space", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"U+200B ends the U+2000 block", "\u200b\u200c", "\u200b\u200c", "\u200b\u200c"},
      {"a character sharing a space's lead bytes", "\u3001x\u2030", "\u3001x\u2030", "\u3001x\u2030"},
      {"ill-formed bytes are never white space", "\xe3\x80 x \xc2", "\xe3\x80 x \xc2", "\xe3\x80 x \xc2"},
      {"a lone continuation byte after a space", " \x80", "\x80", "\x80"},
      {"a truncated sequence at the end", "x \xe3\x80", "x \xe3\x80", "x \xe3\x80"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, since every pass of the loop otherwise reports alike.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(trim_unicode_space(c.text)), c.unicode);
    EXPECT_EQ(std::string(trim(c.text)), c.ascii);
  }
}

}  // namespace

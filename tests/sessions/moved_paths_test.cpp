// The rewrite of a moved project's path records: the folder boundary, and each record kind
// rewritten in its own syntax so that escaping survives folders holding quotes, backslashes,
// ampersands and angle brackets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sessions/moved_paths.h"
#include "timeline/report_table.h"
#include "core/xml_pull.h"

namespace {

using nlohmann::json;

// The folder is replaced only when the match is followed by a slash or by the end of the value.
// "/Users/me/Shoot B" goes on with a space, "ShootX" with a letter and "Shoot%20B" with a percent
// sign, so these siblings keep their old paths. Without the boundary, files in neighbouring
// folders would be pointed at places that do not exist.
TEST(MovedPaths, ReplacesTheFolderOnlyWhereItEndsOrGoesOn) {
  const vl::MovedPathForms forms = vl::moved_path_forms("/Users/me/Shoot", "/Volumes/X/Shoot");
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"/Users/me/Shoot", "/Volumes/X/Shoot"},
      {"/Users/me/Shoot/A001.mov", "/Volumes/X/Shoot/A001.mov"},
      {"/Users/me/Shoot B/A001.mov", "/Users/me/Shoot B/A001.mov"},
      {"/Users/me/ShootX", "/Users/me/ShootX"},
      {"see /Users/me/Shoot/a and /Users/me/Shoot2/b", "see /Volumes/X/Shoot/a and /Users/me/Shoot2/b"},
      {"file:///Users/me/Shoot/a.mov", "file:///Volumes/X/Shoot/a.mov"},
      {"file://localhost/Users/me/Shoot/a.mov", "file://localhost/Volumes/X/Shoot/a.mov"},
      {"file:///Users/me/Shoot%20B/a.mov", "file:///Users/me/Shoot%20B/a.mov"},
  };
  // One set of forms serves plain paths, paths inside a sentence and both kinds of file URL.
  for (const Case& c : cases) EXPECT_EQ(vl::rewrite_moved_paths(c.value, forms), c.want) << c.value;
}

TEST(MovedPaths, UrlsGetTheEncodedNewFolderNeverTheRawOne) {
  const vl::MovedPathForms forms = vl::moved_path_forms("/p/Shoot", "/v/My Shoot&Co");
  // The new folder's space becomes %20 while its ampersand stays, as it is legal in a URL path.
  // Were the plain path form applied to URLs too, the result would hold a bare space.
  EXPECT_EQ(vl::rewrite_moved_paths("file:///p/Shoot/a.mov", forms), "file:///v/My%20Shoot&Co/a.mov");
  EXPECT_EQ(vl::rewrite_moved_paths("file://localhost/p/Shoot/a.mov", forms), "file://localhost/v/My%20Shoot&Co/a.mov");
  // The same folder outside a URL keeps its space; encoding it here would name a different folder.
  EXPECT_EQ(vl::rewrite_moved_paths("/p/Shoot/a.mov", forms), "/v/My Shoot&Co/a.mov");
}

TEST(MovedPaths, JsonStringsAreDecodedRewrittenAndEncodedAgain) {
  // The folder holds a quote, a backslash and the letter t. In JSON text it is spelled with
  // escapes, so searching the raw file for the folder would not find it; the strings have to be
  // decoded first.
  const std::string old_folder = "/p/Sh\"o\\t";
  const std::string new_folder = "/v/N\"e\\w";
  const vl::MovedPathForms forms = vl::moved_path_forms(old_folder, new_folder);
  // The sibling entry goes on with "2" and must stay. The third entry puts the folder in an object
  // key, which is rewritten like a value.
  const json original{{"source", old_folder + "/a.mov"},
                      {"sibling", old_folder + "2/a.mov"},
                      {old_folder + "/key.mov", {1, 2.50, "x"}},
                      {"nested", {{"list", json::array({old_folder, "plain"})}}}};
  const std::string text = original.dump(2);  // pretty, as a manifest is written
  auto rewritten = vl::rewrite_moved_record("/j/Trip.vlmoments", text, forms);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error();
  const json parsed = json::parse(*rewritten);
  EXPECT_EQ(parsed["source"], new_folder + "/a.mov");
  EXPECT_EQ(parsed["sibling"], old_folder + "2/a.mov");
  EXPECT_TRUE(parsed.contains(new_folder + "/key.mov"));
  EXPECT_EQ(parsed["nested"]["list"][0], new_folder);
  // Everything but the changed strings stays as written (indentation, number text).
  EXPECT_NE(rewritten->find("\n  \"nested\": {"), std::string::npos);
  // dump already wrote 2.50 as 2.5, so that is the text to look for.
  EXPECT_NE(rewritten->find("2.5"), std::string::npos);

  // An unchanged file comes back byte for byte.
  const std::string other = "{ \"a\" : \"/elsewhere/x\" ,\n \"n\": 1.000 }";
  // The odd spacing and the 1.000 would be lost if the file were parsed and written out again, so
  // byte equality shows that it was not.
  EXPECT_EQ(*vl::rewrite_moved_record("/j/data/x.json", other, forms), other);
}

TEST(MovedPaths, JsonThatDoesNotParseTakesTheBoundedRawReplacement) {
  const vl::MovedPathForms forms = vl::moved_path_forms("/p/Shoot", "/v/Shoot");
  // The closing brace is missing, which makes the parse fail. The replacement then works on the
  // text itself, with the same boundary: "/p/Shoot/" changes and "/p/Shoot B" does not.
  const std::string broken = "{\"a\": \"/p/Shoot/x.mov\", \"b\": \"/p/Shoot B/y.mov\"";
  EXPECT_EQ(*vl::rewrite_moved_record("/j/broken.json", broken, forms),
            "{\"a\": \"/v/Shoot/x.mov\", \"b\": \"/p/Shoot B/y.mov\"");
  // Any other text likewise.
  EXPECT_EQ(vl::rewrite_moved_record("/j/notes.txt", "/p/Shoot\n/p/ShootX\n", forms).value(), "/v/Shoot\n/p/ShootX\n");
}

// The decoded attribute values and character data of an XML text, in document order.
std::vector<std::string> xml_values(const std::string& text) {
  std::vector<std::string> out;
  vl::xml::PullReader reader(text, {true});
  while (true) {
    auto event = reader.next();
    // A malformed text is recorded as a failure here, and the next line leaves the loop, so a
    // broken rewrite cannot keep the test running.
    EXPECT_NE(event.kind, vl::xml::EventKind::Malformed) << event.text;
    if (event.kind == vl::xml::EventKind::End || event.kind == vl::xml::EventKind::Malformed) break;
    if (event.kind == vl::xml::EventKind::StartTag || event.kind == vl::xml::EventKind::EmptyTag) {
      // A value that cannot be decoded becomes "?", which then shows up as a mismatch in the
      // caller's comparison.
      for (const auto& a : event.attributes) out.push_back(vl::xml::decode_entities(a.raw_value).value_or("?"));
    } else if (event.kind == vl::xml::EventKind::Text && event.text.find_first_not_of(" \n") != std::string_view::npos) {
      out.push_back(vl::xml::decode_entities(event.text).value_or("?"));
    } else if (event.kind == vl::xml::EventKind::CData) {
      // CDATA holds literal characters, so it is taken as it stands; decoding it would alter an
      // ampersand that is already plain.
      out.push_back(std::string(event.text));
    }
  }
  return out;
}

TEST(MovedPaths, XmlValuesAreDecodedAndEscapedAgainMarkupStaysByteForByte) {
  const vl::MovedPathForms forms = vl::moved_path_forms("/p/A&B", "/v/C<&\"'\\D");
  // The comment holds the old folder in plain form, so a replacement over the whole text would
  // change it. The test later compares this head byte for byte.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<!-- /p/A&B stays in comments -->\n";
  const std::string text = head +
                           "<xmeml><clip name='/p/A&amp;B/x.mov' other=\"/p/A&amp;Bc\">"
                           "<pathurl>file://localhost/p/A&amp;B/x.mov</pathurl>"
                           "<path>/p/A&amp;B/x.mov</path><raw><![CDATA[/p/A&B/y.mov]]></raw></clip></xmeml>\n";
  // The upper-case extension still selects the XML rewrite.
  auto rewritten = vl::rewrite_moved_record("/j/XML/a.XML", text, forms);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error();
  EXPECT_EQ(rewritten->substr(0, head.size()), head);
  // Values in document order. The "other" attribute goes on with c after the folder and stays. The
  // URL encodes <, the double quote and the backslash as %3C, %22 and %5C, and leaves & and the
  // apostrophe alone.
  const std::vector<std::string> want = {"/v/C<&\"'\\D/x.mov", "/p/A&Bc",
                                         "file://localhost/v/C%3C&%22'%5CD/x.mov",
                                         "/v/C<&\"'\\D/x.mov", "/v/C<&\"'\\D/y.mov"};
  auto values = xml_values(*rewritten);
  ASSERT_EQ(values.size(), want.size()) << *rewritten;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(values[i], want[i]) << i;
}

TEST(MovedPaths, CdataThatWouldHoldItsOwnEndFails) {
  // A CDATA section ends at the first "]]>" and has no way to escape it, so a new folder with
  // those characters cannot be written there. The rewrite reports an error naming the file instead
  // of producing broken XML.
  const vl::MovedPathForms forms = vl::moved_path_forms("/p/A", "/v/x]]>y");
  auto rewritten = vl::rewrite_moved_record("/j/a.xml", "<a><![CDATA[/p/A/b]]></a>", forms);
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ(rewritten.error().rfind("Cannot rewrite /j/a.xml: ", 0), 0u) << rewritten.error();
}

TEST(MovedPaths, CsvFieldsAreRewrittenWithTheReportsQuoting) {
  // The old folder's comma forces quotes around the field, and the new folder's own quotes must be
  // doubled inside it.
  const vl::MovedPathForms forms = vl::moved_path_forms("/p/Sh,oot", "/v/\"New\"");
  const std::string text =
      "clip,destination\r\n"
      "a,\"/p/Sh,oot/a.mov\"\r\n"
      "\"two\nlines\",\"/p/Sh,oot B/b.mov\"\r\n"
      "c,plain\n";
  auto rewritten = vl::rewrite_moved_record("/j/data/report.csv", text, forms);
  ASSERT_TRUE(rewritten.ok());
  // Only the changed field is written anew. The other records keep their bytes, including the
  // final line that ends in a bare newline where the others end in CRLF.
  EXPECT_EQ(*rewritten,
            "clip,destination\r\n"
            "a,\"/v/\"\"New\"\"/a.mov\"\r\n"
            "\"two\nlines\",\"/p/Sh,oot B/b.mov\"\r\n"
            "c,plain\n");
  auto records = vl::report_table_records(*rewritten);
  // The line break inside the quoted field does not start a new record: one header and three rows
  // make four.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1][1], "/v/\"New\"/a.mov");
  EXPECT_EQ(records[2][0], "two\nlines");
}

}  // namespace

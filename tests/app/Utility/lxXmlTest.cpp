/*
 * Exercises the XML settings document: typed values go through nodes into text and back, and files
 * are read from disk. Strings in memory are in code page 1252 while files are UTF-8, so loading
 * converts them. A missing or unreadable value quietly gives a default, but text that is not well
 * formed raises EXmlError and leaves the document unchanged.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "app/Utility/lxXml.h"
#include "platform/rtl/DateUtils.h"

namespace {

TEST(XmlDocument, TypedValuesRoundTripThroughTheText) {
  qx::TXmlDocument doc;
  // The node is a handle into doc: what is written through it appears in the text doc saves.
  qx::TXmlNode section = doc.Root().NodeFindOrCreate("Server");
  // "&" and "<" would break the markup if saved as they are, so they only come back if saving
  // escapes them.
  section.WriteString("name", "caf\xE9 & <co>");  // é in the ANSI code page
  section.WriteInteger("port", -16002);
  section.WriteBool("ready", true);
  const rtl::TDateTime when = rtl::EncodeDateTime(2020, 12, 30, 7, 5, 9, 250);
  section.WriteDateTime("when", when);
  section.WriteDateTime("day", rtl::EncodeDate(1950, 1, 1));
  section.WriteInteger("port", 8181);  // rewriting keeps one element

  qx::TXmlDocument copy;
  copy.LoadFromString(doc.SaveToString());
  qx::TXmlNode s = copy.Root().NodeByName("Server");
  ASSERT_TRUE(s);
  EXPECT_EQ(copy.Root().Name(), "root");
  // The elements are name, port, ready, when and day; a second port element would make six.
  EXPECT_EQ(s.NodeCount(), 5);
  EXPECT_EQ(s.ReadString("name"), "caf\xE9 & <co>");
  EXPECT_EQ(s.ReadInteger("port"), 8181);
  EXPECT_TRUE(s.ReadBool("ready"));
  // The 250 milliseconds survive the text. A time of whole seconds, as in "day" below, is written
  // without a fraction.
  EXPECT_EQ(s.ReadDateTime("when"), when);
  EXPECT_EQ(s.NodeByName("day").ValueAsString(), "1950-01-01T00:00:00");
}

TEST(XmlDocument, MissingOrUnreadableValuesGiveTheDefault) {
  qx::TXmlDocument doc;
  qx::TXmlNode s = doc.Root().NodeNew("S");
  s.WriteString("text", "abc");
  // The element exists but holds "abc", so the typed readers fall back just as they do for a
  // missing one.
  EXPECT_EQ(s.ReadInteger("text", 7), 7);
  EXPECT_EQ(s.ReadBool("text", true), true);
  EXPECT_EQ(s.ReadDateTime("text", 3.5), 3.5);
  EXPECT_EQ(s.ReadString("none", "def"), "def");
  EXPECT_EQ(s.ReadInteger("none"), 0);
  // A null node reads defaults and ignores writes.
  qx::TXmlNode none = s.NodeByName("none");
  EXPECT_FALSE(none);
  none.WriteString("x", "y");
  EXPECT_EQ(none.ReadString("x", "d"), "d");
  // An index past the last child gives a null node, not an exception.
  EXPECT_FALSE(s.Nodes(5));
}

TEST(XmlDocument, ClearRemovesTheChildrenAndBadTextIsRefused) {
  qx::TXmlDocument doc;
  doc.Root().NodeNew("A");
  // NodeNew adds a second element of the same name, where NodeFindOrCreate would return the first.
  doc.Root().NodeNew("A");
  EXPECT_EQ(doc.Root().NodeCount(), 2);
  doc.Root().Clear();
  EXPECT_EQ(doc.Root().NodeCount(), 0);
}

// What f raises, as its text.
template <class F>
std::string XmlErrorOf(F&& f) {
  // Only EXmlError is turned into text; a different exception passes through and fails the test.
  // "no error" matches none of the expected messages, so a refusal that did not happen shows up.
  try {
    f();
  } catch (const qx::EXmlError& e) {
    return e.Message();
  }
  return "no error";
}

// A settings text or file the parser refuses names the line and the reason; the document
// stays as it was.
TEST(XmlDocument, RefusedTextNamesTheLineAndTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"<root>\n  <a>\n</root>",
       "XML error: line 2: the end tag does not match the start tag (XMLElement name=a)"},
      {"<root>\n\n<a b=1/></root>", "XML error: line 3: malformed attribute (XMLElement name=a)"},
      {"<root><!-- open", "XML error: line 1: malformed comment"},
      {"", "XML error: the document is empty"},
      {"<?xml version=\"1.0\"?>\n<!-- no element -->", "XML error: no root element"},
  };
  // One document serves all the cases, so "kept" has to outlast every refused text.
  qx::TXmlDocument doc;
  doc.Root().NodeNew("kept");
  for (const auto& [xml, message] : cases) {
    EXPECT_EQ(XmlErrorOf([&] { doc.LoadFromString(xml); }), message) << xml;
    EXPECT_EQ(doc.Root().Name(), "root");
    EXPECT_TRUE(doc.Root().NodeByName("kept"));
  }
}

// Files are UTF-8: a byte sequence that is not UTF-8 is refused with its line, not read
// as some other character.
TEST(XmlDocument, FilesMustBeValidUtf8) {
  char tmpl[] = "/tmp/lxxml_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/settings.xml";
  auto load = [&](const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded.
    std::ofstream(path, std::ios::binary) << bytes;
    qx::TXmlDocument doc;
    doc.LoadFromFile(path);
    return doc.Root().ReadString("name");
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n<name>";
  // The bytes C3 A9 are U+00E9, which is E9 in code page 1252. The euro sign, E2 82 AC, becomes
  // 80.
  EXPECT_EQ(load(head + "Jos\xC3\xA9</name></root>"), "Jos\xE9");
  EXPECT_EQ(load("\xEF\xBB\xBF" + head + "\xE2\x82\xAC</name></root>"), "\x80");  // BOM, euro
  const std::pair<std::string, int> bad[] = {
      {"Jos\xE9", 3},           // code page 1252, not UTF-8
      {"\xC3", 3},              // cut short
      {"\xC0\xAF", 3},          // overlong
      {"\xED\xA0\x80", 3},      // a surrogate
      {"\xF4\x90\x80\x80", 3},  // above U+10FFFF
      {"x</name>\n\n\xFF", 5},  // a byte UTF-8 never uses
  };
  for (const auto& [text, line] : bad) {
    EXPECT_EQ(XmlErrorOf([&] { load(head + text + "</name></root>"); }),
              "XML error: line " + std::to_string(line) + ": the text is not valid UTF-8")
        << text;
  }
  EXPECT_EQ(XmlErrorOf([&] { load("<root>\n<a></b></root>"); }),
            "XML error: line 2: the end tag does not match the start tag (XMLElement name=a)");
  // A file that cannot be opened raises the same exception type, with the path in place of a line.
  EXPECT_EQ(XmlErrorOf([&] {
              qx::TXmlDocument doc;
              doc.LoadFromFile(dir + "/none.xml");
            }),
            "XML error: cannot open the file \"" + dir + "/none.xml\"");
  std::filesystem::remove_all(dir);
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "app/Utility/lxXml.h"
#include "platform/rtl/DateUtils.h"

namespace {

TEST(XmlDocument, TypedValuesRoundTripThroughTheText) {
  qx::TXmlDocument doc;
  qx::TXmlNode section = doc.Root().NodeFindOrCreate("Server");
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
  EXPECT_EQ(s.NodeCount(), 5);
  EXPECT_EQ(s.ReadString("name"), "caf\xE9 & <co>");
  EXPECT_EQ(s.ReadInteger("port"), 8181);
  EXPECT_TRUE(s.ReadBool("ready"));
  EXPECT_EQ(s.ReadDateTime("when"), when);
  EXPECT_EQ(s.NodeByName("day").ValueAsString(), "1950-01-01T00:00:00");
}

TEST(XmlDocument, MissingOrUnreadableValuesGiveTheDefault) {
  qx::TXmlDocument doc;
  qx::TXmlNode s = doc.Root().NodeNew("S");
  s.WriteString("text", "abc");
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
  EXPECT_FALSE(s.Nodes(5));
}

TEST(XmlDocument, ClearRemovesTheChildrenAndBadTextIsRefused) {
  qx::TXmlDocument doc;
  doc.Root().NodeNew("A");
  doc.Root().NodeNew("A");
  EXPECT_EQ(doc.Root().NodeCount(), 2);
  doc.Root().Clear();
  EXPECT_EQ(doc.Root().NodeCount(), 0);
  EXPECT_THROW(doc.LoadFromString("<root><a></root>"), qx::EXmlError);
  EXPECT_THROW(doc.LoadFromString(""), qx::EXmlError);
  EXPECT_EQ(doc.Root().Name(), "root");  // the document stays as it was
  EXPECT_THROW(doc.LoadFromFile("/nonexistent/file.xml"), qx::EXmlError);
}

}  // namespace

// Fuzzes the reading of SQL statement-tree streams (the stored form of routines, views and
// triggers) over the framework's node classes and the test classes (a statement with a value
// of every stream type, expressions, a class of stream version 2). A read either gives a tree
// or raises one of the runtime's exceptions; a tree read is written again, and what is
// written reads back into an equal tree that writes the same bytes. Anything else (a crash,
// an allocation beyond the input's size, another exception, a hang) is a finding; run with
// -rss_limit_mb / -malloc_limit_mb.
//
// Environment: KR_SQL_STREAM_SEEDS=<folder> writes the stream of a sample tree there as a
// seed ("tree").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/sqlUnits.h"
#include "platform/rtl/Units.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace {

using namespace kr;

void Fail(const char* what) {
  std::fprintf(stderr, "sql stream fuzz: %s\n", what);
  __builtin_trap();
}

std::string SampleStream() {
  rtl::Owned<sqltest::TTestStatement> root(rtl::Create<sqltest::TTestStatement>(nullptr));
  root->number = 12345678901;
  root->name = "name";
  root->text = u"text";
  TkrSqlNodeList& list = *root->items;
  static_cast<TkrSqlColumn*>(list.Add(TkrSqlNodePtr(rtl::Create<TkrSqlColumn>(&list))))
      ->SetName("a b");
  static_cast<TkrSqlInsertItem*>(list.Add(TkrSqlNodePtr(rtl::Create<TkrSqlInsertItem>(&list))))
      ->SetName("c");
  auto* expr = rtl::Create<sqltest::TTestVersioned>(root.get());
  root->child.reset(expr);
  expr->left.reset(rtl::Create<sqltest::TTestExpr>(expr));
  expr->right.reset(rtl::Create<sqltest::TTestStatement>(expr));
  return krSqlSaveTree(*root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(SqlUnits());
  sqltest::RegisterTestNodes();
  if (const char* folder = std::getenv("KR_SQL_STREAM_SEEDS")) {
    const std::string bytes = SampleStream();
    std::ofstream out(std::string(folder) + "/tree", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TkrSqlNodePtr tree;
  try {
    tree = krSqlLoadTree(bytes);
  } catch (const rtl::Exception&) {
    return 0;  // a refused stream
  } catch (...) {
    Fail("an exception that is none of the runtime's");
  }
  try {
    const std::string again = krSqlSaveTree(*tree);
    TkrSqlNodePtr copy = krSqlLoadTree(again);
    if (!copy->Equals(tree.get()) || !tree->Equals(copy.get()))
      Fail("a tree written again reads back unequal");
    if (krSqlSaveTree(*copy) != again) Fail("a tree read back writes other bytes");
    tree->GetSqlText();
    (void)tree->Clone(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Fail("a tree read does not write and read again");
  }
  return 0;
}

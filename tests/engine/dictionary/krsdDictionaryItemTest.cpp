/*
 * Checks the behaviour that dictionary items share, whatever their kind: numbering, constraint
 * names, read-only state, inherited locales, the search for parents and related descriptors, and
 * visits to dependent items. Most tests start from a new dictionary, which already holds its
 * lists, a main file and a sequential index, so added indexes start at number 1. Items reach
 * shared state such as the ID counter, the constraint names and the read-only switch through the
 * dictionary above them. Items created without a parent are used to show what happens when that
 * dictionary is absent. The last test looks up descriptor classes by name within their families.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "platform/os/Locales.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

// The dictionary itself has ID 0 and its parts count up from there. File 0 gets 7 although the
// list that holds it has 4, because the stream and record descriptors were created in between.
TEST(DictionaryItems, IdsFollowCreationOrder) {
  auto d = NewDictionary();
  EXPECT_EQ(d->ID(), 0);
  EXPECT_EQ(d->FieldsDescriptor()->ID(), 1);
  EXPECT_EQ(d->CustomDescsDescriptor()->ID(), 2);
  EXPECT_EQ(d->TablesDescriptor()->ID(), 3);
  EXPECT_EQ(d->FilesDescriptor()->ID(), 4);
  EXPECT_EQ(d->StreamDescriptor()->ID(), 5);
  EXPECT_EQ(d->RecordDescriptor()->ID(), 6);
  EXPECT_EQ(d->FilesDescriptor()->File(0)->ID(), 7);
  EXPECT_EQ(d->IndicesDescriptor()->ID(), 8);
  EXPECT_EQ(d->IndicesDescriptor()->Index(0)->ID(), 9);
  EXPECT_EQ(d->IndicesDescriptor()->Index(0)->KeyDescriptor()->ID(), 10);
  // CurrentID is the last number given out, not the next free one, so the field added below gets
  // 10 + 1 = 11.
  EXPECT_EQ(d->CurrentID(), 10);
  EXPECT_EQ(d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false)->ID(), 11);

  // Without a dictionary above it there is no counter to draw from, so the index and its key both
  // stay at 0. An ID therefore identifies an item only inside a dictionary.
  rtl::Owned<TkrIndexDescriptor> outside(
      TkrIndexDescriptor::CreateNumbered(3, TkrCompKeyDescriptor::StaticClassInfo(), 0, "Loose"));
  EXPECT_EQ(outside->ID(), 0);
  EXPECT_EQ(outside->KeyDescriptor()->ID(), 0);
  EXPECT_EQ(outside->Number(), 3);
}

TEST(DictionaryItems, ConstraintNames) {
  auto d = NewDictionary();
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  TkrIndexDescriptor* a = indices->AddIndex("A", 0, 2, "");
  TkrIndexDescriptor* b = indices->AddIndex("B", 0, 2, "");
  a->SetConstraintName("C1");
  // Names are compared without regard to case, but the spelling that was set is kept, as the check
  // for "C1" below shows.
  EXPECT_EQ(d->FindConstraint("c1"), a);

  auto taken = FailureOf([&] { b->SetConstraintName("c1"); });
  EXPECT_EQ(taken.code, 10009);
  EXPECT_EQ(taken.message, "Constraint name already in use: \"c1\"");
  // A refused name must change nothing: b still has none, and the name still leads to a.
  EXPECT_EQ(b->ConstraintName(), "");
  EXPECT_EQ(a->ConstraintName(), "C1");
  EXPECT_EQ(d->FindConstraint("C1"), a);

  a->SetConstraintName("C1");  // the same name: nothing happens
  a->SetConstraintName("C2");
  EXPECT_EQ(d->FindConstraint("C1"), nullptr);
  EXPECT_EQ(d->FindConstraint("C2"), a);
  // A name with a leading space is refused with a different code than a name already taken.
  EXPECT_EQ(FailureOf([&] { a->SetConstraintName(" bad"); }).code, 10068);
  // This works only because renaming a to C2 released C1. Clearing a name, as the next line does,
  // releases it as well.
  b->SetConstraintName("C1");
  a->SetConstraintName("");
  EXPECT_EQ(d->FindConstraint("C2"), nullptr);
  // A freed item gives its name back.
  indices->RemoveIndexByName("B");
  EXPECT_EQ(d->FindConstraint("C1"), nullptr);
  // Each table level has its own names.
  d->CustomDescsDescriptor()->AddCustomDescriptor("X")->SetConstraintName("N");
  // The nested table is a table level of its own, so N can be used a second time and each level
  // finds its own item.
  TkrNestedTableDescriptor* nested = d->TablesDescriptor()->AddTable("Lines");
  nested->CustomDescsDescriptor()->AddCustomDescriptor("X")->SetConstraintName("N");
  EXPECT_NE(nested->FindConstraint("N"), d->FindConstraint("N"));
}

TEST(DictionaryItems, ReadOnlyDictionaryRefusesEveryChange) {
  auto d = NewDictionary();
  TkrFieldDescriptor* field =
      d->FieldsDescriptor()->AddField("A", "", krtShortString, 10, 0, false);
  d->FieldsDescriptor()->AddField("B", "", krtInt32, 0, 0, false);
  TkrIndexDescriptor* index = d->IndicesDescriptor()->Index(0);
  TkrLocaleDescriptor* locale = d->AddLocaleDescriptor();
  // Saved while the dictionary is still writable, so that the load attempted below has a valid
  // stream and can fail only because of the read-only state.
  const std::string saved = dicttest::Save(*d, krEngineVersion);
  d->MakeReadOnly();
  EXPECT_TRUE(d->ReadOnly());
  // The string takes 1 + 10 bytes and the integer 4, together 15. Rounded up to 16, that leaves 4
  // bytes for the null bitmap, 20 in all.
  EXPECT_EQ(d->FieldsDescriptor()->GetRecordLength(), 20);

  // One call for each way of changing the tree: on the dictionary, on its lists and on single
  // items. Each has to be refused before it alters anything, since they all run on the same
  // dictionary.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"SetName", [&] { field->SetName("Z"); }},
      {"AddField", [&] { d->FieldsDescriptor()->AddField("C", "", krtInt32, 0, 0, false); }},
      {"DeleteField", [&] { d->FieldsDescriptor()->DeleteField(1); }},
      {"AddDefaultValue", [&] { field->AddDefaultValue(); }},
      {"index description", [&] { index->SetDescription("x"); }},
      {"SetLocale", [&] { locale->SetLocale(0x0407); }},
      {"AddFile", [&] { d->FilesDescriptor()->AddFile("ext", 0, ""); }},
      {"SetConstraintName", [&] { index->SetConstraintName("PK"); }},
      {"ClearAll", [&] { d->ClearAll(); }},
      {"LoadFromStream", [&] { dicttest::Load(*d, saved); }},
      {"Assign", [&] { d->Assign(NewDictionary().get()); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const auto failure = FailureOf(change);
    EXPECT_EQ(failure.code, 15500);
    EXPECT_EQ(failure.message, "The data dictionary is read only");
  }
  // After all the refused calls the second field is still there and the first has its old name.
  EXPECT_EQ(d->FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(field->fdName(), "A");
}

// A server makes the dictionary of an open table writable to add or drop an index, and
// read-only again afterwards; values cached while it was read-only do not outlive a change.
TEST(DictionaryItems, ReadOnlyDictionaryBecomesWritableAgain) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  d->FieldsDescriptor()->AddField("B", "", krtInt64, 0, 0, false);
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      d->IndicesDescriptor()->AddIndex("ByA", 0, 2, "")->KeyDescriptor());
  key->AddKeyField(0);
  d->MakeReadOnly();
  // Four bytes for the Int32 field and one more for the key. This call happens in the read-only
  // state, so its result may be cached.
  EXPECT_EQ(key->GetKeyLength(), 5);
  EXPECT_EQ(FailureOf([&] { d->IndicesDescriptor()->AddIndex("ByB", 0, 2, ""); }).code, 15500);

  d->MakeWritable();
  EXPECT_FALSE(d->ReadOnly());
  EXPECT_FALSE(key->CacheOn());
  key->AddKeyField(1);
  // 4 + 8 + 1 = 13: the second field adds only its own 8 bytes. An answer of 5 would mean that the
  // value from the read-only phase had survived.
  EXPECT_EQ(key->GetKeyLength(), 13);
  d->IndicesDescriptor()->AddIndex("ByB", 0, 2, "");
  // Index 0 is the sequential one and 1 is ByA, so 2 is the ByB just added, and two indexes
  // remain.
  d->IndicesDescriptor()->RemoveIndex(2);
  EXPECT_EQ(d->IndicesDescriptor()->IndexCount(), 2);

  d->MakeReadOnly();
  EXPECT_EQ(key->GetKeyLength(), 13);
  EXPECT_EQ(FailureOf([&] { key->AddKeyField(0); }).code, 15500);
}

TEST(DictionaryItems, LocalesAreInheritedUnlessOwn) {
  auto d = NewDictionary();
  TkrFieldDescriptor* a = d->FieldsDescriptor()->AddField("A", "", krtShortString, 10, 0, false);
  TkrFieldDescriptor* b = d->FieldsDescriptor()->AddField("B", "", krtShortString, 10, 0, false);
  EXPECT_EQ(a->GetLocaleDescriptor(), nullptr);
  // With no locale on the field or above it, the code page is 0.
  EXPECT_EQ(a->GetStorageCodePage(), 0);

  TkrLocaleDescriptor* tableLocale = d->AddLocaleDescriptor();
  tableLocale->SetCodePageOverride(1250);
  TkrLocaleDescriptor* own = b->AddLocaleDescriptor();
  own->SetCodePageOverride(1251);
  // The table's locale was added after the fields, yet a finds it: the lookup goes up through the
  // parents when asked.
  EXPECT_EQ(a->GetLocaleDescriptor(), tableLocale);
  EXPECT_EQ(b->GetLocaleDescriptor(), own);
  EXPECT_EQ(a->GetStorageCodePage(), 1250);
  EXPECT_EQ(b->GetStorageCodePage(), 1251);

  // A key field inherits the locale of the field it refers to; a nested table its owner's.
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      d->IndicesDescriptor()->AddIndex("ByB", 0, 2, "")->KeyDescriptor());
  // The argument is a field number; 1 is B, so the key field answers with B's own locale and not
  // with the table's.
  EXPECT_EQ(key->AddKeyField(1)->GetLocaleDescriptor(), own);
  TkrNestedTableDescriptor* nested = d->TablesDescriptor()->AddTable("Lines");
  EXPECT_EQ(nested->GetLocaleDescriptor(), tableLocale);

  // The cache of a read-only dictionary answers the same.
  d->MakeReadOnly();
  EXPECT_EQ(a->GetLocaleDescriptor(), tableLocale);
  EXPECT_EQ(b->GetStorageCodePage(), 1251);
}

TEST(DictionaryItems, LocaleDescriptor) {
  auto d = NewDictionary();
  TkrLocaleDescriptor* locale = d->AddLocaleDescriptor();
  // 2048 is the system default placeholder of the Windows locale functions. The descriptor holds
  // the concrete locale it stands for, so the expected number depends on the machine.
  EXPECT_NE(locale->Locale(), 2048);
  EXPECT_EQ(locale->Locale(), static_cast<int32_t>(os::ConvertDefaultLocale(2048)));
  EXPECT_EQ(locale->GetCompareFlags(), 0u);

  const uint32_t flags = TkrLocaleDescriptor::NORM_IGNOREKANATYPE |
                         TkrLocaleDescriptor::NORM_IGNORESYMBOLS |
                         TkrLocaleDescriptor::SORT_STRINGSORT;
  // The setter masks its argument with the options it knows, so bit 0x1 is dropped.
  locale->SetCompareFlags(flags | 0x1);  // other bits are not kept
  EXPECT_EQ(locale->GetCompareFlags(), flags);
  EXPECT_TRUE(locale->IgnoreKanaType());
  EXPECT_FALSE(locale->IgnoreWidth());

  locale->SetLocale(0x0419);
  EXPECT_EQ(locale->GetLocaleCodePage(), 1251);
  EXPECT_EQ(locale->GetStorageCodePage(), 1251);
  locale->SetCodePageOverride(1252);
  // The override wins over the code page that the locale implies, which was 1251.
  EXPECT_EQ(locale->GetStorageCodePage(), 1252);
  locale->SetLocale(0);
  EXPECT_EQ(locale->GetLocaleCodePage(), 0);

  // The setter accepts any number; only CheckValid refuses it. The message shows the value in
  // decimal: 0x7FFF1234 is 2147422772.
  locale->SetLocale(0x7FFF1234);
  auto bad = FailureOf([&] { locale->CheckValid(); });
  EXPECT_EQ(bad.code, 10043);
  EXPECT_EQ(bad.message, "Locale not supported/installed: 2147422772");
  EXPECT_EQ(bad.className, "EkrLocaleDescriptorException");
  // A supported locale is put back first, otherwise the locale check would fail again and hide the
  // one for the code page.
  locale->SetLocale(0x0409);
  locale->SetCodePageOverride(4);
  EXPECT_EQ(FailureOf([&] { locale->CheckValid(); }).message, "Invalid codepage: 4");
}

TEST(DictionaryItems, ParentsAndRelatedDescriptors) {
  auto d = NewDictionary();
  TkrFieldDescriptor* field = d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  EXPECT_EQ(field->Dictionary(), d.get());
  EXPECT_EQ(field->Related<TkrFilesDescriptor>(), d->FilesDescriptor());
  // The search accepts descendants: a base table class is asked for and the data dictionary
  // answers.
  EXPECT_EQ(field->GetParentOfClass(TkrBaseTableDescriptor::StaticClassInfo()), d.get());

  rtl::Owned<TkrIndexDescriptor> loose(TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "Loose"));
  auto noParent = FailureOf([&] { loose->GetParentOfClass(TkrDataDictionary::StaticClassInfo()); });
  EXPECT_EQ(noParent.code, 8712);
  EXPECT_EQ(noParent.message, "No Parent of type TkrDataDictionary could be found");
  // The exception class belongs to the item that was asked, here an index, not to the class that
  // was sought.
  EXPECT_EQ(noParent.className, "EkrIndexDescriptorException");
  auto noRelated =
      FailureOf([&] { loose->GetRelatedDescriptor(TkrFieldsDescriptor::StaticClassInfo()); });
  EXPECT_EQ(noRelated.message, "No related Descriptor of type TkrFieldsDescriptor could be found");
  // Items outside a dictionary are never refused.
  loose->SetDescription("free");
}

// An item that depends on a chosen item and counts the renumbering it is told about.
class TkrProbeItem : public TkrDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrProbeItem, TkrDictionaryItem)
 public:
  using TkrDictionaryItem::TkrDictionaryItem;
  // Compared by address only and not owned; while it is null the item depends on no real item.
  const TkrDictionaryItem* dependsOn = nullptr;
  bool DependsOn(const TkrDictionaryItem* item) const override { return item == dependsOn; }
};

// The target stands outside the tree, and root has the children a and b, with aChild below a. The
// result is 0 when no dependent was visited, 2 when the visit ran to its end and 1 when the
// callback stopped it.
TEST(DictionaryItems, IterateChildrenVisitsDependentsUntilOneAnswersOne) {
  auto root = rtl::MakeOwned<TkrProbeItem>(nullptr);
  auto target = rtl::MakeOwned<TkrProbeItem>(nullptr);
  TkrProbeItem* a = rtl::Create<TkrProbeItem>(root.get());
  TkrProbeItem* b = rtl::Create<TkrProbeItem>(root.get());
  TkrProbeItem* aChild = rtl::Create<TkrProbeItem>(a);
  a->dependsOn = target.get();
  aChild->dependsOn = target.get();
  b->dependsOn = target.get();

  struct Visit {
    std::vector<TkrDictionaryItem*> seen;
    // Null matches no child, so the first run never stops early.
    TkrDictionaryItem* stopAt = nullptr;
  } visit;
  // The lambda captures nothing, so its state has to travel through the data pointer.
  auto callback = [](void* data, TkrDictionaryItem* child, TkrDictionaryItem*) -> int32_t {
    auto* v = static_cast<Visit*>(data);
    v->seen.push_back(child);
    return child == v->stopAt ? 1 : 2;
  };
  EXPECT_EQ(root->IterateChildren(target.get(), false, callback, &visit), 2);
  // Without recursion only the direct children are visited, so aChild is left out although it
  // depends on the target.
  EXPECT_EQ(visit.seen, (std::vector<TkrDictionaryItem*>{a, b}));
  visit.seen.clear();
  visit.stopAt = aChild;
  EXPECT_EQ(root->IterateChildren(target.get(), true, callback, &visit), 1);
  // With recursion a child's own children come before its next sibling. The 1 returned for aChild
  // ends the whole walk, so b is not reached.
  EXPECT_EQ(visit.seen, (std::vector<TkrDictionaryItem*>{a, aChild}));
  // The start item is not visited itself: aChild depends on the target but has no children, hence
  // 0.
  EXPECT_EQ(aChild->IterateChildren(target.get(), true, callback, &visit), 0);
  // The child goes before its parent a. Freeing an item also takes it out of its parent's list,
  // which the last check confirms.
  aChild->Free();
  b->Free();
  a->Free();
  EXPECT_TRUE(root->Children().empty());
}

TEST(DictionaryItems, StartUpRegistersTheFamilies) {
  // A lookup starts from a family's base class. A null result means that the name is unknown in
  // that family, even if a C++ class of that name exists.
  struct Case {
    const TkrRegisterableDescriptorClassInfo* family;
    const char* name;
    const rtl::TClassInfo* expected;
  };
  const Case cases[] = {
      {TkrFieldValidationsDescriptor::StaticClassInfo(), "TkrValidationsDescriptor",
       TkrFieldValidationsDescriptor::StaticClassInfo()},
      {TkrFieldValidationsDescriptor::StaticClassInfo(), "tkrfieldsvalidationsdescriptor",
       TkrFieldsValidationsDescriptor::StaticClassInfo()},
      {TkrBaseKeyDescriptor::StaticClassInfo(), "TkrNoNullCompKeyDescriptor",
       TkrNoNullCompKeyDescriptor::StaticClassInfo()},
      {TkrBaseRecordDescriptor::StaticClassInfo(), "TkrHeapRecordDescriptor",
       TkrHeapRecordDescriptor::StaticClassInfo()},
      {TkrBaseDefaultValueDescriptor::StaticClassInfo(), "TkrAutoGuidDefaultValueDescriptor",
       TkrAutoGuidDefaultValueDescriptor::StaticClassInfo()},
      {TkrBaseFieldValidationDescriptor::StaticClassInfo(), "TkrSqlCheckValidationDescriptor",
       TkrSqlCheckValidationDescriptor::StaticClassInfo()},
      {TkrNestedTableDescriptor::StaticClassInfo(), "TkrNestedTableDescriptor",
       TkrNestedTableDescriptor::StaticClassInfo()},
      // Bases that are not registered.
      {TkrBaseKeyDescriptor::StaticClassInfo(), "TkrBaseKeyDescriptor", nullptr},
      {TkrBaseDefaultValueDescriptor::StaticClassInfo(), "TkrBaseDefaultValueDescriptor", nullptr},
      // Families keep apart.
      {TkrMainIndicesDescriptor::StaticClassInfo(), "TkrBaseIndicesDescriptor", nullptr},
  };
  // The cases also show that a registered name can differ from the C++ class name, as for the
  // field validations, and that lookups ignore case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.family->FindDescriptorClass(c.name), c.expected);
  }
  // Unlike the key and default value bases above, this base is registered itself and can be found
  // by its own name.
  EXPECT_EQ(TkrBaseTableMapperDescriptor::StaticClassInfo()->FindDescriptorClass(
                "TkrBaseTableMapperDescriptor"),
            TkrBaseTableMapperDescriptor::StaticClassInfo());
}

}  // namespace

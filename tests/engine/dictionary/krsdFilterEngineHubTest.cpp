/*
 * Exercises a filter engine that combines member engines: a record passes when each active member
 * accepts it. Most members are callback engines testing whether the first byte is divisible by a
 * number, so small byte values show which member decided. The tests go from matching and
 * activation by handle, through releasing members while a holder's pointer is kept current, to
 * building a hub from descriptors, turning it back into descriptors and cloning it.
 */
#include <gtest/gtest.h>

#include "engine/dictionary/krsdFilterEngineCallback.h"
#include "engine/dictionary/krsdFilterEngineHub.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "tests/engine/dictionary/KeyFilterTestSupport.h"

namespace {

using namespace kr;

// Keeps records whose first byte is a multiple of userData.
bool MultipleOf(uint32_t userData, const void* record) {
  // userData is the divisor, so it must not be zero. With 2 and 3 as divisors, 6 passes both, 4
  // only the first and 9 only the second.
  return static_cast<const uint8_t*>(record)[0] % userData == 0;
}

// The descriptor is a local that ends with this call, so the engine has to take over the number
// and the function while it is being constructed.
TkrBaseFilterEngine* Multiple(uint32_t n, bool active = true) {
  TkrCallbackFilterDescriptor d(n, &MultipleOf);
  TkrBaseFilterEngine* e = rtl::Create<TkrCallbackFilterEngine>(&d, nullptr);
  e->SetActive(active);
  return e;
}

TEST(FilterHubs, EveryMemberMustPass) {
  TkrFilterEngineHub empty(nullptr, nullptr);
  const uint8_t six = 6, four = 4, nine = 9;
  // A hub without members rejects nothing, yet it counts as inactive, and even the null handle
  // finds nothing to activate.
  EXPECT_TRUE(empty.MatchRecord(&nine));
  EXPECT_FALSE(empty.GetActive());
  EXPECT_EQ(empty.ActivateFilter(nullptr), 10050);

  rtl::Owned<TkrFilterEngineHub> hub(TkrFilterEngineHub::CreatePair(Multiple(2), Multiple(3)));
  EXPECT_TRUE(hub->MatchRecord(&six));
  EXPECT_FALSE(hub->MatchRecord(&four));
  EXPECT_FALSE(hub->MatchRecord(&nine));
  EXPECT_TRUE(hub->GetActive());

  // Handles reach one member; no handle reaches all.
  TkrBaseFilterEngine* second = hub->Engine(1);
  EXPECT_EQ(hub->DeactivateFilter(krFilterHandleOf(second)), 0);
  EXPECT_TRUE(hub->Engine(0)->GetActive());
  EXPECT_FALSE(second->GetActive());
  // 4 failed only the divisor 3, and that member is now inactive, so the remaining divisor 2 lets
  // it through.
  EXPECT_TRUE(hub->MatchRecord(&four));
  EXPECT_TRUE(hub->FiltersLocally());
  EXPECT_TRUE(hub->FiltersRemotely());
  EXPECT_EQ(hub->DeactivateFilter(nullptr), 0);
  EXPECT_FALSE(hub->GetActive());
  EXPECT_FALSE(hub->FiltersLocally());
  // The address of a byte is no engine's handle: the call answers 10050 and leaves both members
  // inactive.
  EXPECT_EQ(hub->ActivateFilter(&six), 10050);
  EXPECT_FALSE(hub->GetActive());
  EXPECT_EQ(hub->ActivateFilter(krFilterHandleOf(second)), 0);
  EXPECT_FALSE(hub->Engine(0)->GetActive());
  EXPECT_TRUE(second->GetActive());
}

TEST(FilterHubs, ReleasingMembers) {
  {
    // Two members: releasing one leaves the other in the holder's slot.
    TkrBaseFilterEngine* slot = TkrFilterEngineHub::CreatePair(Multiple(2), Multiple(3));
    // slot is rewritten by ReleaseFilter, so the hub's address is kept separately to check that a
    // refused release leaves slot alone.
    TkrBaseFilterEngine* hub = slot;
    TkrBaseFilterEngine* three = static_cast<TkrFilterEngineHub*>(hub)->Engine(1);
    const uint8_t four = 4;
    EXPECT_EQ(hub->ReleaseFilter(&four, slot), 10050);
    EXPECT_EQ(slot, hub);
    EXPECT_EQ(hub->ReleaseFilter(krFilterHandleOf(static_cast<TkrFilterEngineHub*>(hub)->Engine(0)),
                                 slot),
              0);
    EXPECT_EQ(slot, three);
    EXPECT_FALSE(slot->MatchRecord(&four));
    // The survivor now stands directly in the slot, without a hub around it, so its own release
    // leaves null there.
    EXPECT_EQ(slot->ReleaseFilter(krFilterHandleOf(slot), slot), 0);
    EXPECT_EQ(slot, nullptr);
  }
  {
    // Three members: the hub stays with two.
    auto* hub = TkrFilterEngineHub::CreatePair(Multiple(2), Multiple(3));
    hub->AddEngine(Multiple(5));
    TkrBaseFilterEngine* slot = hub;
    EXPECT_EQ(hub->ReleaseFilter(krFilterHandleOf(hub->Engine(1)), slot), 0);
    EXPECT_EQ(slot, hub);
    EXPECT_EQ(hub->EngineCount(), 2);
    // The hub's own handle releases it with its members.
    EXPECT_EQ(hub->ReleaseFilter(krFilterHandleOf(hub), slot), 0);
    EXPECT_EQ(slot, nullptr);
  }
  {
    // One member: releasing it empties the slot.
    auto* hub = rtl::Create<TkrFilterEngineHub>(nullptr, nullptr);
    hub->AddEngine(Multiple(2));
    TkrBaseFilterEngine* slot = hub;
    EXPECT_EQ(hub->ReleaseFilter(krFilterHandleOf(hub->Engine(0)), slot), 0);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST(FilterHubs, DescriptorsAndClones) {
  keytest::Table t;
  t.Add("N", krtInt32);
  TkrFilterDescriptorHub descriptors;
  descriptors.AddDescriptor(rtl::Create<TkrSimpleExpressionFilterDescriptor>(
      keytest::FieldOpConst(krExprOpGreater, 1, krExprTypeInt32, keytest::Le(5, 4))));
  descriptors.AddDescriptor(rtl::Create<TkrCallbackFilterDescriptor>(2, &MultipleOf));
  rtl::Owned<TkrBaseFilterEngine> engine(
      TkrBaseFilterEngine::CreateForDescriptor(&descriptors, t.Fields()));
  auto* hub = dynamic_cast<TkrFilterEngineHub*>(engine.get());
  ASSERT_NE(hub, nullptr);
  ASSERT_EQ(hub->EngineCount(), 2);
  EXPECT_EQ(hub->Engine(0)->FieldsSource(), t.Fields());
  EXPECT_EQ(hub->ActivateFilter(nullptr), 0);
  // 8 is above 5 and even. 7 fails the callback, and 4 fails the comparison. The callback sees the
  // low byte of N, which starts the record.
  EXPECT_TRUE(hub->MatchRecord(t.Record({8}).data()));
  EXPECT_FALSE(hub->MatchRecord(t.Record({7}).data()));
  EXPECT_FALSE(hub->MatchRecord(t.Record({4}).data()));

  rtl::Owned<TkrBaseFilterDescriptor> back(hub->CreateDescriptor());
  auto* backHub = dynamic_cast<TkrFilterDescriptorHub*>(back.get());
  ASSERT_NE(backHub, nullptr);
  ASSERT_EQ(backHub->DescriptorCount(), 2);
  EXPECT_EQ(backHub->Descriptor(0)->ClassName(), "TkrSimpleExpressionFilterDescriptor");
  EXPECT_EQ(backHub->Descriptor(1)->ClassName(), "TkrCallbackFilterDescriptor");
  TkrMemoryStream stream;
  // One member is a callback descriptor, which on its own also answers 12289 to a write.
  EXPECT_EQ(backHub->WriteToStream(stream), 12289);

  // The clone must copy each member's active flag. With the divisor member off, 7 passes on 7 > 5
  // alone, while 5 still fails because the comparison is strict.
  hub->Engine(1)->SetActive(false);
  rtl::Owned<TkrBaseFilterEngine> clone(hub->Clone(t.Fields()));
  auto* cloneHub = dynamic_cast<TkrFilterEngineHub*>(clone.get());
  ASSERT_NE(cloneHub, nullptr);
  ASSERT_EQ(cloneHub->EngineCount(), 2);
  EXPECT_TRUE(cloneHub->Engine(0)->GetActive());
  EXPECT_FALSE(cloneHub->Engine(1)->GetActive());
  EXPECT_TRUE(clone->MatchRecord(t.Record({7}).data()));
  EXPECT_FALSE(clone->MatchRecord(t.Record({5}).data()));
}

}  // namespace

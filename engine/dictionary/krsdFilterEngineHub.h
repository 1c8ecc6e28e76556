// The filter hub: any number of record or key filters held as one filter engine. A record
// passes when every member passes it; activation and release go to the member a handle
// names. A cursor forms a hub when it adds a second filter and is handed back the single
// remaining member (or nothing) when releases leave one (or none).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/dictionary/krsdFilterEngineBase.h"

namespace kr {

// A list of filter descriptors (owned). It has no stream form of its own.
class TkrFilterDescriptorHub : public TkrBaseFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrFilterDescriptorHub, TkrBaseFilterDescriptor)
 public:
  TkrFilterDescriptorHub() = default;
  // No stream form: EkrBaseFilterDescriptorException 12289.
  explicit TkrFilterDescriptorHub(rtl::TStream& stream) : TkrBaseFilterDescriptor(stream) {}

  // Takes ownership of the descriptor.
  void AddDescriptor(TkrBaseFilterDescriptor* descriptor);
  TkrBaseFilterDescriptor* Descriptor(int32_t index) const {
    return descriptors_[static_cast<size_t>(index)].get();
  }
  int32_t DescriptorCount() const { return static_cast<int32_t>(descriptors_.size()); }

 private:
  std::vector<rtl::Owned<TkrBaseFilterDescriptor>> descriptors_;
};

class TkrFilterEngineHub : public TkrBaseFilterEngine {
  KR_REGISTERABLE_CLASS(TkrFilterEngineHub, TkrBaseFilterEngine)
 public:
  // One member per member of the descriptor hub (null: none), each made for its
  // descriptor over the same fields source.
  TkrFilterEngineHub(const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource);
  // A hub of two engines (taken over) over the first one's fields source.
  static TkrFilterEngineHub* CreatePair(TkrBaseFilterEngine* engineA, TkrBaseFilterEngine* engineB);

  // Takes ownership of the engine.
  void AddEngine(TkrBaseFilterEngine* engine);
  TkrBaseFilterEngine* Engine(int32_t index) const {
    return engines_[static_cast<size_t>(index)].get();
  }
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }

  // True when any member is active.
  bool GetActive() const override;
  // A new hub holding a clone of every member for the fields source.
  TkrBaseFilterEngine* Clone(IkrFieldsSource* fieldsSource) const override;
  // A descriptor hub of every member's descriptor.
  TkrBaseFilterDescriptor* CreateDescriptor() const override;
  // True when every member passes the record (a hub without members passes every record).
  bool MatchRecord(const void* record) override;
  // A handle naming the hub frees the hub. One naming a member frees that member; when one
  // member remains, ref becomes that member and the hub is freed, when none remains ref
  // becomes null and the hub is freed. Another handle answers 10050.
  int32_t ReleaseFilter(TkrFilterHandle handle, TkrBaseFilterEngine*& ref) override;
  // Each member in order; with a handle the first member that answers 0 ends the loop.
  // The answer is the last member's, 10050 without members.
  int32_t ActivateFilter(TkrFilterHandle handle) override;
  int32_t DeactivateFilter(TkrFilterHandle handle) override;
  void Reset() override;
  bool FiltersLocally() const override;
  bool FiltersRemotely() const override;

 private:
  template <class F>
  int32_t ForMembers(TkrFilterHandle handle, F&& call);

  std::vector<rtl::Owned<TkrBaseFilterEngine>> engines_;
};

// Unit start-up: registers the descriptor hub and the engine hub; finalisation removes them.
void krsdFilterEngineHub_Initialize();
void krsdFilterEngineHub_Finalize();

}  // namespace kr

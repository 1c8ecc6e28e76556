// Fuzzes the loading of a server engine's settings: its component stream (the typed value
// stream SaveToWriter writes) and its named settings (as a settings store hands them
// over, "OptionsCount" and the numbered options among them). A load either succeeds or
// raises one of the runtime's exceptions; a loaded engine saves its settings again, and
// the stream it saves loads into another engine with the same values. Anything else (a
// crash, an allocation beyond the input's size, another exception) is a finding; run with
// -rss_limit_mb / -malloc_limit_mb.
//
// Input: byte 0 even, the rest is a component stream; odd, the rest is settings, one
// "name=value" a line.
//
// Environment: KR_SETTINGS_SEEDS=<folder> writes the stream of a configured engine there
// as a seed ("stream").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllStreams.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/serverUnits.h"
#include "engine/storage/krseJournalEngine.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Units.h"
#include "tests/engine/server/SettingsMap.h"

namespace {

using namespace kr;

void Fail(const char* what) {
  std::fprintf(stderr, "engine settings fuzz: %s\n", what);
  __builtin_trap();
}

// The component name every engine here has: a component stream names its component.
constexpr const char* kName = "Engine";

rtl::Owned<TkrServerEngine> NewEngine() {
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  engine->SetName(kName);
  return engine;
}

void SaveLoadAgain(TkrServerEngine& engine) {
  TkrMemoryStream stream;
  {
    TkrWriter writer(stream);
    engine.SaveToWriter(writer);
  }
  stream.SetPosition(0);
  auto copy = NewEngine();
  TkrReader reader(stream);
  copy->LoadFromReader(reader);
  if (copy->ServerName() != engine.ServerName() || copy->MaxRAM() != engine.MaxRAM() ||
      copy->TempStoreSize() != engine.TempStoreSize() ||
      copy->TempStorePath() != engine.TempStorePath() || copy->Options() != engine.Options())
    Fail("a saved stream loads other values");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(ServerUnits());
  if (const char* folder = std::getenv("KR_SETTINGS_SEEDS")) {
    auto engine = NewEngine();
    engine->SetServerName("Seed");
    engine->SetMaxRAM(64);
    engine->SetTempStorePath("/var/tmp/");
    engine->SetOptions({seoReadOnly, seoCloseInactiveTables});
    TkrMemoryStream stream;
    {
      TkrWriter writer(stream);
      engine->SaveToWriter(writer);
    }
    std::ofstream out(std::string(folder) + "/stream", std::ios::binary);
    out.put('\0');
    out.write(static_cast<const char*>(stream.Memory()), stream.Size());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto journalClass = gkrJournalEngineClass.load();
  auto engine = NewEngine();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool loaded = false;
  try {
    if (data[0] % 2 == 0) {
      TkrMemoryStream stream;
      stream.WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
      stream.SetPosition(0);
      TkrReader reader(stream);
      engine->LoadFromReader(reader);
    } else {
      krtest::TSettingsMap settings;
      size_t start = 0;
      while (start < rest.size()) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos) end = rest.size();
        const std::string line = rest.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) settings.values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
      }
      const size_t held = settings.values.size();
      engine->LoadSettings(settings);
      engine->SaveSettings(settings);
      // Saving adds its own values and empties numbered ones up to what the settings then
      // hold: as many again at the most, whatever count they named.
      if (settings.values.size() > 2 * (held + 16)) Fail("saving wrote more values than were held");
    }
    loaded = true;
  } catch (const rtl::Exception&) {
    // A refused load.
  } catch (...) {
    Fail("an exception that is none of the runtime's");
  }
  if (loaded) {
    try {
      SaveLoadAgain(*engine);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      Fail("a saved stream does not load");
    }
  }
  gkrJournalEngineClass = journalClass;
  return 0;
}

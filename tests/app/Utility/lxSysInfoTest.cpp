/*
 * Checks the processor name, the names and folders filled at start-up, the machine report and the
 * network layer. Processor names are decoded from leaves built here, so those results do not
 * depend on the machine; other values are compared with uname or the environment. The network
 * tests share one process-wide start count and one pair of hooks, so starts and stops have to
 * balance.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <string>

#include "app/Utility/lxNetwork.h"
#include "app/Utility/lxSpecialFolders.h"
#include "app/Utility/lxSysInfo.h"
#include "app/Utility/lxSystemInfo.h"

namespace {

using Leaves = std::array<std::array<uint32_t, 4>, 3>;

// The identification leaves that spell text (48 bytes, zero-padded).
Leaves Brand(const std::string& text) {
  std::string bytes = text;
  bytes.resize(48, '\0');
  Leaves leaves{};
  // Byte i goes to leaf i / 16, register (i % 16) / 4, lowest byte first: byte 21 lands in leaf 1,
  // register 1, shifted by 8. The cast to unsigned char stops a byte above 0x7F from spreading its
  // sign into the higher bytes.
  for (size_t i = 0; i < 48; ++i)
    leaves[i / 16][(i % 16) / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]))
                                    << (8 * (i % 4));
  return leaves;
}

TEST(SystemInformation, ProcessorNameFromTheIdentificationLeaves) {
  struct Case {
    uint32_t maxLeaf;
    std::string brand;
    std::string expected;
  };
  // The first column is the highest leaf the processor offers. The name is spelled by leaves
  // 0x80000002 to 0x80000004, so the first two cases cannot supply it. An empty brand is no
  // failure and gives an empty name.
  const Case cases[] = {
      {0x80000000u, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Could NOT identify CPU"},
      {0x7FFFFFFFu, "whatever", "Could NOT identify CPU"},
      // Padding blanks and zeros go; words across the leaves' boundaries stay whole.
      {0x80000008u, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
       "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"},
      {0x80000008u, "       Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz",
       "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"},
      {0x80000008u, "AMD Ryzen 7 5800X 8-Core Processor              ",
       "AMD Ryzen 7 5800X 8-Core Processor"},
      {0x80000008u, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::CpuNameFromLeaves(c.maxLeaf, Brand(c.brand)), c.expected) << c.brand;
  EXPECT_FALSE(qx::CpuName.empty());
}

TEST(SystemInformation, StartUpFillsTheFoldersAndNames) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(qx::WindowsName, u.sysname);
  EXPECT_EQ(qx::WindowsBuild, u.release);
  ASSERT_FALSE(qx::WindowsVersionText.empty());
  EXPECT_EQ(qx::WindowsVersionText.back(), ' ');
  EXPECT_FALSE(qx::UserName.empty());
  EXPECT_FALSE(qx::ComputerName.empty());
  // The name has no domain part.
  EXPECT_EQ(qx::ComputerName.find('.'), std::string::npos);
  // The product's two roots come from the environment in tests.
  EXPECT_EQ(qx::ProgramFilesFolder, std::getenv("QX6_PROGRAM_FILES"));
  EXPECT_EQ(qx::CommonAppDataFolder, std::getenv("QX6_COMMON_APPDATA"));
  EXPECT_EQ(qx::SpecialProgramFilesFolder, qx::ProgramFilesFolder);
  // Folders with no counterpart here are empty.
  EXPECT_EQ(qx::WindowsFolder, "");
  EXPECT_EQ(qx::DrivesFolder, "");
  EXPECT_FALSE(qx::SystemTempFolder.empty());
}

TEST(SystemInformation, TheComponentReportsTheMachine) {
  ASSERT_NE(qx::SystemInfo(), nullptr);
  qx::SystemInfo()->Refresh();
  const rtl::TStringList& lines = qx::SystemInfo()->Lines();
  EXPECT_EQ(lines.Values("OS"), qx::WindowsName);
  EXPECT_GE(qx::SystemInfo()->SystemInfo().CPUCount(), 1);
  EXPECT_GT(qx::SystemInfo()->SystemInfo().PhysicalMemory(), 0u);
}

TEST(Network, NestedStartsReachTheLayerOnce) {
  int starts = 0, stops = 0;
  // The hooks refer to local counters, so they have to be removed before the test returns.
  qx::SetNetworkHooks([&] { ++starts; }, [&] { ++stops; });
  // The count runs 1, 2, 1, 0, and only leaving and reaching zero call the hooks.
  qx::NetworkStart();
  qx::NetworkStart();
  qx::NetworkStop();
  EXPECT_EQ(stops, 0);
  qx::NetworkStop();
  qx::NetworkStop();  // one too many: nothing
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(qx::NetworkStartCount(), 0);
  // Each look-up starts and stops the layer.
  qx::HostIPList("localhost");
  // The count was back at zero, so a single look-up goes through a full start and stop.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
  qx::SetNetworkHooks({}, {});
}

TEST(Network, AddressesOfAHostName) {
  EXPECT_NE(qx::HostIPList("localhost").find("127.0.0.1"), std::string::npos);
  // The .invalid domain is reserved and does not resolve; a failed look-up gives an empty text.
  EXPECT_EQ(qx::HostIPList("no-such-host.invalid"), "");
  // The addresses depend on the machine, so only the absence of an exception is checked.
  EXPECT_NO_THROW(qx::LocalIPList());
}

}  // namespace

/*
 * Checks how the program and data roots are found and which folders are made beneath them, each
 * test in a throwaway installation. RunAs fixes the program's path; InitBaseFolders works out
 * BaseFolder and BaseDataFolder from it, the special folders and an optional QX6info.ini;
 * SetupBaseFolders then names and creates the client or the server tree. The results are
 * process-wide strings, so a test that needs a fresh state has to finalise them first.
 */
#include "app/product/qxBaseFolders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/Utility/teskLog.h"
#include "app/product/QX6vars.h"
#include "platform/rtl/System.h"
#include "tests/app/product/ProductFixture.h"

namespace {

using namespace qx;
namespace fs = std::filesystem;

using BaseFolders = qxtest::ProductInstall;

TEST_F(BaseFolders, RootsUnderTheSpecialFoldersAreCreated) {
  // The product folder has to exist beforehand, since finding it is what makes it the root; the
  // data folder is created on demand.
  fs::create_directories(ProductRoot());
  RunAs("bin/QX6repair");
  InitBaseFolders();
  EXPECT_EQ(BaseFolder, ProductRoot());
  EXPECT_EQ(BaseDataFolder, DataRoot());
  EXPECT_TRUE(fs::is_directory(DataRoot()));  // made with its parents
}

TEST_F(BaseFolders, WithoutAProductFolderTheProgramsFolderIsTheRoot) {
  RunAs("app/QX6repair");
  InitBaseFolders();
  EXPECT_EQ(BaseFolder, dir_ + "/app");
  EXPECT_EQ(BaseDataFolder, DataRoot());

  // "QX6info.ini" is looked for there; a missing key gets the default data root.
  Write(dir_ + "/app/QX6info.ini", "[Folders]\r\n");
  InitBaseFolders();
  EXPECT_EQ(BaseDataFolder, DataRoot());
  // The default for the missing key is also written back into the file, not just used in memory.
  EXPECT_EQ(Read(dir_ + "/app/QX6info.ini"), "[Folders]\r\nBaseData=" + DataRoot() + "\r\n");

  Write(dir_ + "/app/QX6info.ini", "[Folders]\r\nBaseData=" + dir_ + "/elsewhere/data\r\n");
  // Recomputing reads the file again, so a changed setting takes effect while the program runs.
  RecomputeBaseFolders();
  EXPECT_EQ(BaseDataFolder, dir_ + "/elsewhere/data");
  EXPECT_TRUE(fs::is_directory(dir_ + "/elsewhere/data"));
}

// A drive-letter path names nothing here; taken as a relative name it made a folder "C:" in
// the working folder. It is refused, the default data root stays, and the log tells why.
TEST_F(BaseFolders, ADriveLetterDataFolderIsRefusedForTheDefault) {
  const fs::path saved = fs::current_path();
  // A relative name resolves against the working folder. With that moved into the test's own
  // folder, a stray "C:" would appear where the checks below look and be removed with the rest.
  // The old working folder is restored before teardown deletes this one.
  fs::current_path(dir_);
  RunAs("app/QX6repair");
  // The spellings cover backslashes, forward slashes with a lower-case letter, and a bare drive
  // without a path.
  for (const std::string setting : {"C:\\ProgramData\\Quorvantis\\v8", "d:/data", "C:"}) {
    Write(dir_ + "/app/QX6info.ini", "[Folders]\r\nBaseData=" + setting + "\r\n");
    InitBaseFolders();
    EXPECT_EQ(BaseDataFolder, DataRoot()) << setting;
    EXPECT_EQ(FolderSettingWarning,
              "The data folder \"" + setting + "\" (BaseData in section Folders of \"" + dir_ +
                  "/app/QX6info.ini\") is a Windows drive path and cannot be used here; the data "
                  "folder is \"" +
                  DataRoot() + "\".");
    EXPECT_FALSE(fs::exists(dir_ + "/C:")) << setting;
    EXPECT_FALSE(fs::exists(dir_ + "/d:")) << setting;
  }
  InitGlobals();
  // The warning is kept in FolderSettingWarning while the folders are worked out, and is in the
  // log once InitGlobals has run.
  EXPECT_NE(AppLog->LinesText().find(FolderSettingWarning), std::string::npos);

  // A usable setting clears the warning.
  Write(dir_ + "/app/QX6info.ini", "[Folders]\r\nBaseData=" + dir_ + "/mine\r\n");
  InitBaseFolders();
  EXPECT_EQ(BaseDataFolder, dir_ + "/mine");
  EXPECT_EQ(FolderSettingWarning, "");
  fs::current_path(saved);
}

TEST_F(BaseFolders, AFolderThatCannotBeMadeRaises) {
  RunAs("app/QX6repair");
  // A plain file stands where the parent folder would have to be, so creating a folder below it
  // fails whatever rights the test runs with.
  Write(dir_ + "/afile", "x");
  Write(dir_ + "/app/QX6info.ini", "[Folders]\r\nBaseData=" + dir_ + "/afile/data\r\n");
  try {
    InitBaseFolders();
    FAIL() << "no exception";
  } catch (const rtl::EOSError& e) {
    // Only the start of the message is compared, which leaves open what follows the folder name.
    EXPECT_EQ(e.Message().rfind("Unable to create directory \"" + dir_ + "/afile/data\".", 0), 0u)
        << e.Message();
  }
}

TEST_F(BaseFolders, ClientLayoutAndServerLayout) {
  fs::create_directories(ProductRoot());
  RunAs("bin/QX6repair");
  // The checks for empty server paths further down need a fresh state, so paths set earlier in the
  // process must be dropped before the folders are worked out again.
  qxBaseFolders_Finalize();
  InitBaseFolders();
  const std::string d = DataRoot();

  SetupBaseFolders(false);
  const std::pair<const std::string*, std::string> clientFolders[] = {
      {&TempFolder, d + "/Temp"},
      {&LogFolder, d + "/Log"},
      {&ConfigFolder, d + "/Config"},
      {&BackupFolder, d + "/Backup"},
      {&CoverFolder, d + "/Cover"},
      {&PhotoFolder, d + "/Photo"},
      {&AuthFolder, d + "/Auth"},
      {&GMDicoFolder, d + "/GMDico"},
      {&GENREicoFolder, d + "/GENREico"},
      {&SoundFolder, d + "/Sound"},
      {&ClientDataFolder, d + "/Client/Data"},
      {&ClientHelpFolder, d + "/Client/Help"},
      {&ClientToolsFolder, d + "/Client/Tools"},
      {&ClientReportsFolder, d + "/Client/Reports"},
  };
  for (const auto& [var, path] : clientFolders) {
    EXPECT_EQ(*var, path);
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  EXPECT_TRUE(fs::is_directory(ProductRoot() + "/Client"));
  EXPECT_EQ(SystemIniFile, d + "/Config/QX6system.ini");
  EXPECT_EQ(ClientIniFile, d + "/Client/Data/QX6client.ini");
  EXPECT_EQ(MarcIniFile, d + "/Client/Data/QX6marc.ini");
  // The add-in file is named under Server even in the client layout, although that folder is not
  // made there.
  EXPECT_EQ(AddinIniFile, d + "/Server/QX6_Addin.ini");
  EXPECT_FALSE(fs::exists(SystemIniFile));  // paths only
  EXPECT_EQ(ServerDataFolder, "");
  EXPECT_EQ(ServerInitFile, "");
  EXPECT_FALSE(fs::exists(d + "/Server"));

  // The server layout is applied on top of the client one, without finalising in between, so this
  // also covers a switch within one process.
  SetupBaseFolders(true);
  const std::pair<const std::string*, std::string> serverFolders[] = {
      {&DBbakFolder, d + "/Temp/DBbak"},
      {&DBresFolder, d + "/Temp/DBres"},
      {&ServerDataFolder, d + "/Server/Data"},
      {&ServerEmailFolder, d + "/Server/Email"},
      {&MasterFolder, d + "/Server/Master"},
      {&MasterClientFolder, d + "/Server/Master/Client"},
      {&MasterHelpFolder, d + "/Server/Master/Help"},
      {&MasterToolsFolder, d + "/Server/Master/Tools"},
      {&MasterSoundFolder, d + "/Server/Master/Sound"},
      {&MasterGENREicoFolder, d + "/Server/Master/GENREico"},
      {&MasterGMDicoFolder, d + "/Server/Master/GMDico"},
      {&MasterReportsFolder, d + "/Server/Master/Reports"},
      {&WWWFolder, d + "/Server/WWW"},
      {&WWWHelpFolder, d + "/Server/WWW/Help"},
      {&WWWeFileFolder, d + "/Server/WWW/eFile"},
      {&WWWimgFolder, d + "/Server/WWW/img"},
  };
  for (const auto& [var, path] : serverFolders) {
    EXPECT_EQ(*var, path);
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  // Docs has no variable in the table above, so its creation is checked directly.
  EXPECT_TRUE(fs::is_directory(d + "/Server/Master/Reports/Docs"));
  EXPECT_TRUE(fs::is_directory(ProductRoot() + "/Server"));
  // These two variables pointed into Client/Data before and now point into the master copy; their
  // value depends on the layout that was set up last.
  EXPECT_EQ(ClientIniFile, d + "/Server/Master/Client/QX6client.ini");
  EXPECT_EQ(MarcIniFile, d + "/Server/Master/Client/QX6marc.ini");
  EXPECT_EQ(GlobalIniFile, d + "/Server/Master/Client/QX6global.ini");
  EXPECT_EQ(DBInitFile, d + "/Server/QX6_DB.init");
  EXPECT_EQ(ServerInitFile, d + "/Server/QX6_SVR.init");
  EXPECT_EQ(ServerCfgFile, d + "/Server/QX6_SVR.cfg");
}

}  // namespace

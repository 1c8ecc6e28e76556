// The product's client data module: the session, the database of the library data and the
// tables the client programs post through, with the rules that normalise and time-stamp
// a record before it is posted. The repair program makes it at start-up and opens none of
// its tables.
//
// Left out here: the remote engine with its transport, the server-information plug-in, the
// SQL engine and the queries, which reach a database server this program never uses.
#pragma once

#include <string>
#include <vector>

#include "engine/client/krdb.h"
#include "engine/client/krdbTable.h"
#include "platform/rtl/Components.h"

namespace qx {

class TDM : public rtl::TComponent {
  RTL_CLASS(TDM, rtl::TComponent)
 public:
  explicit TDM(rtl::TComponent* owner);
  void BeforeDestruction() override;

  kr::TkrSession* DB_Session;
  kr::TkrDatabase* DB_database;

  kr::TkrTable* tblPatron;
  kr::TkrTable* tblPatronDBG;
  kr::TkrTable* tblPatronID;
  kr::TkrTable* tblPatronX;
  kr::TkrTable* tblPatronY;
  kr::TkrTable* tblPatronBC;
  kr::TkrTable* tblGroup;
  kr::TkrTable* tblLevel;
  kr::TkrTable* tblResourceDBG;
  kr::TkrTable* tblResource;
  kr::TkrTable* tblMember;
  kr::TkrTable* tblContaineraaa;
  kr::TkrTable* tblResourceIDz;
  kr::TkrTable* tblResourceCC;
  kr::TkrTable* zztblMembers;
  kr::TkrTable* zztblContainers;
  kr::TkrTable* tblOrderItem;
  kr::TkrTable* tblResourceBC;
  kr::TkrTable* tblHistory;
  kr::TkrTable* tblReserves;
  kr::TkrTable* tblShopping;
  kr::TkrTable* tblSecurity;
  kr::TkrTable* tblOverDue;
  kr::TkrTable* tblDept;
  kr::TkrTable* tblSupp;
  kr::TkrTable* tblOrder;

  // ---- Record rules (each gets the dataset being posted) ----
  void tblReservesBeforePost(vcl::TDataSet* dataSet);
  void tblOverDueBeforePost(vcl::TDataSet* dataSet) { Stamp(dataSet); }
  void tblDeptBeforePost(vcl::TDataSet* dataSet) { Stamp(dataSet); }
  void tblSuppBeforePost(vcl::TDataSet* dataSet) { Stamp(dataSet); }
  void tblOrderBeforePost(vcl::TDataSet* dataSet) { Stamp(dataSet); }
  void tblSeeAlsoBeforePost(vcl::TDataSet* dataSet) { Stamp(dataSet); }
  void tblSecurityBeforePost(vcl::TDataSet* dataSet);
  void tblPatronDBGBeforePost(vcl::TDataSet* dataSet);
  void tblGroupBeforePost(vcl::TDataSet* dataSet);
  void tblLevelBeforePost(vcl::TDataSet* dataSet);
  void tblResourceDBGBeforePost(vcl::TDataSet* dataSet);
  void tblResourceDBGAfterPost(vcl::TDataSet* /*dataSet*/) {}

  // Closes every table of the module, then the database; an error ends it quietly.
  void CloseTables();
  // CloseTables, then the session; errors are swallowed.
  void DataModuleDestroy(rtl::TObject* sender);

  // "_modified" := the clock's time.
  static void Stamp(vcl::TDataSet* dataSet);

 private:
  kr::TkrTable* AddTable(const char* name, const char* tableName, const char* indexName = "");
  // The limits of "group" and "level": kind names the server information's defaults.
  void LimitsBeforePost(vcl::TDataSet* dataSet, const char* kind);
};

}  // namespace qx

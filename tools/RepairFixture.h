// A database folder to repair: tables of every field type, with indices, BLOBs and memos,
// made through the embedded server. Used by the repair tests, the benchmarks and the
// MakeRepairFixture program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krtools {

// The tables the fixture makes.
inline constexpr const char* kEverythingTable = "Everything";  // every field type
inline constexpr const char* kPlainTable = "Plain";            // ID and Name
inline constexpr const char* kNoIdTable = "NoId";              // no field "ID"
inline constexpr const char* kEngineTable = "$Settings";       // one of the engine's own

// Fields of "Everything", in order. "ID" (unique index "I_ID") is the record's number from
// 1; "Name" has the index "ByName" (duplicates allowed). One record of ten (every tenth
// number) has its BLOB, memo, wide memo and graphic filled; the others leave them Null.
// "Counter" (auto-increment) and "Revision" are set by the engine; "Precise" (a packed
// BCD) stays Null.
std::vector<std::string> EverythingFieldNames();

// The content of the BLOB fields of record id (empty for a record without BLOBs).
std::string FixtureBlob(int32_t id);
std::string FixtureMemo(int32_t id);

// The text of "Name" of record id.
std::string FixtureName(int32_t id);

// Makes the folder (with missing parents) and, in it, "Everything" with records records,
// "Plain" with records records, "NoId" with records / 10 + 1 records and "$Settings" with
// one. Existing tables of those names are replaced. The server layer's units must be
// initialised. Raises the engine's exception on a failure.
void MakeRepairFixture(const std::string& folder, int32_t records);

}  // namespace krtools

// MakeRepairFixture <folder> <records>: makes a database folder with tables of every field
// type, indices, BLOBs and memos, for trying the repair program and for benchmarks.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/server/serverUnits.h"
#include "tools/RepairFixture.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: MakeRepairFixture <folder> <records>\n");
    return 2;
  }
  char* end = nullptr;
  const long records = std::strtol(argv[2], &end, 10);
  if (!end || *end || records < 0 || records > 100000000) {
    std::fprintf(stderr, "records: a number from 0 to 100000000\n");
    return 2;
  }
  int rc = 0;
  try {
    rtl::InitializeUnits(kr::ServerUnits());
    krtools::MakeRepairFixture(argv[1], static_cast<int32_t>(records));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  rtl::FinalizeUnits();
  return rc;
}

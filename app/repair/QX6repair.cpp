// Entry of the repair program: runs every unit's initialisation in dependency order and
// their finalisations in reverse at the end.
#include <cstdio>
#include <exception>

#include "startup/Units.h"

int main() {
  try {
    startup::InitializeUnits();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // The repair window and its message loop run here once they exist.
  startup::FinalizeUnits();
  return 0;
}

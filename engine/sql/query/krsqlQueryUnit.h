// The start of the query unit: registers its node classes with the statement-tree stream.
#pragma once

namespace kr {

void krsqlQuery_Initialize();
void krsqlQuery_Finalize();

}  // namespace kr

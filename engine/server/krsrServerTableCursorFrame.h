// The transaction frame of a table cursor's writes (record writes, BLOB and stream writes,
// password and auto-increment changes): an implicit transaction where one is needed, write
// access to the table, then commit or undo. Used by the cursor's own units only.
#pragma once

#include <cstdint>

#include "engine/server/krsrServerCursor.h"

namespace kr {

class TkrCursorWriteFrame {
 public:
  // corruptOnFailure: a failure inside a user transaction (no implicit transaction) marks
  // that transaction corrupted, so that it can only be rolled back.
  TkrCursorWriteFrame(TkrServerTableCursor& cursor, bool corruptOnFailure)
      : cursor_(cursor), corruptOnFailure_(corruptOnFailure) {}

  // Whether the cursor's write needs an implicit transaction of its own: outside a user
  // transaction, with nested transactions forced, or when asked (always).
  bool NeedsImplicit(bool always) const;
  // Starts the implicit transaction (a nested level inside a running one) when implicit,
  // then takes write access to the table. 0 or the failure's code (the frame is then
  // already undone: End is not needed).
  int32_t Begin(bool implicit);
  // rc 0: commits an implicit transaction (a failing commit is a failure). A failure rolls
  // the implicit transaction back, or marks the user transaction corrupted when asked;
  // the failure's code and text stay the thread's last error. Answers the result.
  int32_t End(int32_t rc);
  bool Implicit() const { return implicit_; }

 private:
  // The undo of a failure, keeping its code and text.
  void Undo();

  TkrServerTableCursor& cursor_;
  bool corruptOnFailure_;
  bool implicit_ = false;
};

}  // namespace kr

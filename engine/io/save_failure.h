// What a save reports, and where it may write a file in place: below the
// save's steps (save_steps.h) and the saves (replace_file.h), which use both.
#pragma once

#include <cstddef>
#include <string>

namespace tamrel {

// Why a save failed, or would fail: the step that met the failure, the
// system's error there, and the file of the set it concerned.
struct SaveFailure {
  enum class Step {
    NONE,            // saved (or, for a probe, nothing in the way)
    NO_FILE,         // an empty path (ENOENT) or a directory (EISDIR)
    LOOKUP,          // the path could not be followed (ELOOP, EACCES, ...; words: a link not followed, a descriptor's file)
    CREATE,          // no new file could be created in directory (a missing one included)
    NAME,            // the target's own name cannot be made there (ENAMETOOLONG), so no rename could make it
    KEPT_WHOLE,      // a regular file whose directory refuses new files, under NEVER_A_REGULAR_FILE
    RENAME_REFUSED,  // the rename over the file would be refused, seen before it is made (refusal says why)
    RECORD,          // the record of a switch could not be made or written (words say why, if in words)
    WRITE,           // writing, syncing or closing a file failed
    RENAME,          // the rename over the target failed
    SYNC_DIRECTORY,  // the directory sync after the renames failed (the files hold the new bytes)
  };
  // RENAME_REFUSED: what the rename would meet (save_steps::rename_refusal).
  enum class Refusal {
    NONE,
    DIRECTORY_IMMUTABLE,    // the directory is immutable (chattr +i)
    DIRECTORY_APPEND_ONLY,  // the directory is append-only (chattr +a): none of its entries may be removed
    MOUNT_POINT,            // the file is mounted on its own (EBUSY)
    IMMUTABLE,              // the file is immutable
    APPEND_ONLY,            // the file is append-only
    STICKY,                 // another user's file in a directory with the sticky bit
  };
  Step step = Step::NONE;
  int error = 0;          // the errno of the call that failed, or that would (0 for KEPT_WHOLE)
  std::size_t file = 0;   // the failed file's index in the set
  std::string directory = {};  // CREATE, KEPT_WHOLE, RENAME_REFUSED: the file's directory ("." for the current one)
  Refusal refusal = Refusal::NONE;
  // RENAME of a switch: files of the set were renamed before this one; the
  // record and the remaining temporary files stay for the next run.
  bool mixed = false;
  // LOOKUP: the link not followed, or a descriptor's file; RECORD: a record
  // that could not be settled; RENAME: what is left of a switch not undone.
  std::string words = {};

  explicit operator bool() const { return step != Step::NONE; }
  // In words a user can act on: "it is a directory", "a new file cannot be
  // created in <directory>: Permission denied", "File too large", ...
  std::string reason() const;
};

// Where a save may write a file in place rather than replace it.
enum class InPlace {
  // Wherever save_file does: devices, pipes, sockets, and an existing file
  // whose directory refuses new files.
  WHERE_NEEDED,
  // Devices, pipes and sockets only: a regular file is replaced, or the save
  // fails before it is touched (a file rewritten again and again, such as a
  // checkpoint, would be lost to the first write that fails part-way).
  NEVER_A_REGULAR_FILE,
};

}  // namespace tamrel

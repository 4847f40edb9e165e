// The steps every save is made of, for the save road's own files
// (replace_file.cpp, switch_record.cpp) and nobody else: what a path names
// once its links are followed, the save's own temporary file, writing,
// syncing, what a rename over a file will meet, and which file a name ends
// at. Callers use replace_file.h and switch_record.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/io/waits.h"

namespace tamrel::save_steps {

// What a save to a path writes, once the path's links are followed. The
// save and its probe both start here, so that they meet every path alike.
struct SaveTarget {
  enum class Route { NONE, IN_PLACE, REPLACE };
  Route route = Route::NONE;
  std::string file;     // the end of the path's links: written in place, or replaced
  bool exists = false;  // a file is there, with status old
  struct stat old {};
  int error = 0;  // NONE: ENOENT for an empty path, EISDIR, or why a lookup failed
};

// Follows path's links one by one, as the kernel would: a relative link is
// read from the directory of the link (the text is joined, never
// normalised, so that ".." means what it means to the kernel). A name not
// taken at the end (a link to nothing included) is a file to make there.
SaveTarget save_target(const std::string& path);

// The directory a new file beside file is made in ("." for a bare name).
std::string directory_of(const std::string& file);

// The directory part of a path as spelled, up to and with its last slash
// ("" for a bare name): what a name in the same directory starts with.
std::string directory_part(const std::string& path);

// "<target>.<8 characters>.tmp", or ".<8 characters>.tmp" in the target's
// directory (short): a fresh name each call. A name already taken only
// costs another try (files are created exclusively), so the characters
// need to differ between saves, not to be secret.
std::string temporary_name(const std::string& target, bool short_form);
// The temporary name of target made of these eight characters.
std::string temporary_name_of(const std::string& target, const std::string& chars, bool short_form);

// Opens name for writing, created exclusively with mode (less the umask);
// EINTR asks waits. Returns the descriptor, or -1 with the reason in err.
int create_exclusively(const std::string& name, mode_t mode, int& err, FileWaits waits);

// Writes all of bytes. A descriptor that does not block (a pipe, a device)
// is waited on for room; EINTR asks waits. Returns 0, or why it failed.
int write_all(int fd, std::string_view bytes, FileWaits waits);

// Truncates and writes the file a path names, for files that cannot be
// replaced, opened without waiting (a pipe no one reads refuses at once).
// A regular file is synced. Returns 0, or why it failed.
int write_in_place(const std::string& path, std::string_view bytes, FileWaits waits);

// Gives the save's file the old file's owner and group where the system
// allows it, then its permissions. False, with errno set, when the mode
// could not be set.
bool keep_owner_and_mode(int fd, const struct stat& old);

// Makes a directory's entries durable. A directory the saver may write but
// not read, or a file system that cannot sync directories, is taken as it
// is. Returns 0, or why it failed.
int sync_directory(const std::string& dir);

// Syncs the file at path (opened for reading). Returns 0, or why not.
int sync_file(const std::string& path);

// Why a rename over t (a file to replace) would be refused, seen before it
// is made: an immutable or append-only directory (no entry of it may be
// removed, so no file may be renamed out of it or over one in it), a file
// that is a mount point or on another mount than its directory, an
// immutable or append-only file, and another user's file in a directory
// with the sticky bit, which only its owner, the directory's owner or a
// holder of CAP_FOWNER may replace. What the system does not report (a file
// system without these attributes, a network file system's own rules) is
// not seen.
struct RenameRefusal {
  enum class Kind {
    NONE,
    DIRECTORY_IMMUTABLE,
    DIRECTORY_APPEND_ONLY,
    MOUNT_POINT,
    IMMUTABLE,
    APPEND_ONLY,
    STICKY,
  };
  Kind kind = Kind::NONE;
  int error = 0;          // what the rename would fail with (EPERM, EBUSY)
  std::string directory;  // the target's directory
};
// Only the directory's attributes (all a new name can meet): a save may ask
// before it creates its temporary file, which an append-only directory
// would keep.
RenameRefusal directory_refusal(const SaveTarget& t);
// The directory's and the file's.
RenameRefusal rename_refusal(const SaveTarget& t);

// Which file a name ends at: the file (device and inode) when one is there,
// or the directory it would be made in (device and inode) and its name.
// Two names of one file (links, hard or symbolic, or two spellings of one
// path) have one identity.
struct FileIdentity {
  bool known = false;  // false: neither the file nor its directory could be looked at
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // !exists: the name in that directory
  bool operator==(const FileIdentity& o) const {
    return known && o.known && exists == o.exists && dev == o.dev && ino == o.ino && name == o.name;
  }
};
// The identity of a path whose links are followed (save_target).
FileIdentity identity_of(const SaveTarget& t);
// The identity of a file name as it stands (links in it followed).
FileIdentity identity_of(const std::string& path);

// A 64-bit digest of bytes: two files whose bytes differ almost surely
// differ in it. Not for secrets: for telling a whole file from one cut
// short.
std::uint64_t digest(std::string_view bytes);

}  // namespace tamrel::save_steps

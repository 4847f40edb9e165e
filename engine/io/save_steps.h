// The steps every save is made of, for the save road's own files
// (replace_file.cpp, switch_record.cpp): the walk of a path to the
// directory it ends in, the save's own temporary file, writing, syncing,
// what a rename will meet, and which file a name ends at. Callers use
// replace_file.h and switch_record.h; save_target also serves whatever must
// meet a path as a save does (a judged read, a trainer's resume files).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/io/descriptor.h"
#include "engine/io/save_failure.h"
#include "engine/io/waits.h"

namespace tamrel::save_steps {

// Where a path ends, walked once: the directory reached and the last name
// in it. Every later step acts on that directory, never on the path's text
// again: nothing is looked up twice, no text can outgrow PATH_MAX.
struct SaveTarget {
  enum class Route { NONE, IN_PLACE, REPLACE };
  Route route = Route::NONE;
  Descriptor dir{-1};   // the directory reached (O_PATH); for EISDIR the directory itself, name "."
  std::string name;     // the last name, in dir
  std::string file;     // the path in words, its links' texts put in place (never looked up)
  bool exists = false;  // a file is there, with status old
  struct stat old {};
  bool descriptor = false;  // name is a link the kernel resolves itself (/proc/<pid>/fd/N): opened following it
  int error = 0;        // NONE: ENOENT (an empty path, a missing directory), EISDIR, or why the walk failed
  std::string link;     // NONE, EACCES: a link the kernel's rule forbids following (below), in words
};

// Whether the walk opens the last name as the kernel's lookup would, or
// takes it as it is, never followed (a record's name, a recorded target).
enum class Last { FOLLOWED, NAMED };

// Walks path as the kernel's lookup does, one name at a time, each opened
// in the directory before it and never followed, so that ".." is the
// parent of the directory actually reached. A link is judged by the
// directory it lies in and its text read there; more than the kernel
// follows in one lookup fail with ELOOP. A link in /proc (a descriptor's
// /proc/<pid>/fd/N, /proc/self) is the kernel's to resolve, and is opened
// so: its text ("pipe:[9]", "/x (deleted)") is no path. A name not taken at
// the end (a link to nothing included) is a file to make there. A link in a
// world-writable directory with the sticky bit is followed only if it is
// this process's effective user's or the directory owner's (the kernel's
// fs.protected_symlinks rule, whatever the system's setting: a shared
// directory's other users must not steer a save); any other fails with
// EACCES, `link` saying which and whose.
SaveTarget save_target(const std::string& path, Last last = Last::FOLLOWED);

// Why no save can replace what t names, as a failure of file 0: nothing
// to write (NO_FILE, CREATE in a missing directory, LOOKUP), or a regular
// file reached through a descriptor's link, which no rename can replace
// (LOOKUP, in words). None otherwise.
SaveFailure unsavable(const SaveTarget& t);

// openat of t's file in t's directory, never through a link but a descriptor's.
int open_target(const SaveTarget& t, int flags);

// A path's directory part as spelled, up to and with its last slash ("" for
// a bare name); the name after it; its directory in words ("." for none).
std::string directory_part(const std::string& path);
std::string name_part(const std::string& path);
std::string directory_of(const std::string& path);

// A temporary name's own characters: TEMPORARY_CHARS of TEMPORARY_ALPHABET,
// nothing that could lead out of the target's directory.
inline constexpr std::size_t TEMPORARY_CHARS = 8;
inline constexpr std::string_view TEMPORARY_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
inline bool temporary_chars(const std::string& chars) {
  return chars.size() == TEMPORARY_CHARS && chars.find_first_not_of(TEMPORARY_ALPHABET) == std::string::npos;
}

// "<name>.<8 characters>.tmp", or ".<8 characters>.tmp" (short): fresh
// each call. A name taken only costs another try (files are created
// exclusively): the characters need to differ, not to be secret.
std::string temporary_name(const std::string& name, bool short_form);
std::string temporary_name_of(const std::string& name, const std::string& chars, bool short_form);
// Whether name's temporary names in dir take the short form: the long one
// would pass the directory's limit on a name's length.
bool short_form_needed(int dir, const std::string& name);
// Whether n is stem, 8 characters and ".tmp".
bool temporary_of(const std::string& n, const std::string& stem);

// Opens name in dir for writing, created exclusively with mode (less the
// umask); EINTR asks waits. Returns the descriptor, or -1 with err.
int create_exclusively(int dir, const std::string& name, mode_t mode, int& err, FileWaits waits);

// Writes all of bytes. A descriptor that does not block (a pipe, a device)
// is waited on for room; EINTR asks waits. Returns 0, or why it failed.
int write_all(int fd, std::string_view bytes, FileWaits waits);

// Opens the existing file t names (route IN_PLACE) to write it in place:
// only the file t looked at, never made (ELOOP for a link there now, ESTALE
// for another file), and, as the kernel's fs.protected_fifos and
// protected_regular rules say, not another user's pipe or file in a
// world-writable sticky directory but its owner's (EACCES). Opened without
// waiting: a pipe no one reads refuses at once. Returns 0 with fd, or why
// not. write_in_place then truncates (a regular file) and writes it,
// syncs (a regular file) and closes it; it returns 0, or why it failed.
int open_in_place(const SaveTarget& t, Descriptor& fd, FileWaits waits);
int write_in_place(Descriptor& fd, std::string_view bytes, FileWaits waits);

// Gives the save's file the old file's permissions, then its owner and
// group, then its set-ID bits, where the system allows. False, with errno,
// when the permissions could not be set (the only step that may fail).
bool keep_owner_and_mode(int fd, const struct stat& old);

// Makes the entries of directory dir durable (one the saver may not read,
// or that cannot be synced, is taken as it is). Returns 0, or why not.
int sync_directory(int dir);

// Why a rename over t (a file to replace) would be refused, seen before it
// is made: a failure of step RENAME_REFUSED (its file index 0), or none.
// An immutable or append-only directory (no entry of it may be removed), a
// file that is a mount point or on another mount than its directory, an
// immutable or append-only file, and another user's file in a directory
// with the sticky bit, which only its owner, the directory's owner or a
// holder of CAP_FOWNER whose user namespace maps the file's owner and group
// may replace. What the system does not report is not seen.
SaveFailure rename_refusal(const SaveTarget& t);

// Whether a user namespace whose map is map (the text of /proc/self/uid_map
// or gid_map: "inside outside count" per line) maps the id stat gave: one
// in its ranges, but never the overflow id (/proc/sys/kernel/overflowuid or
// overflowgid), which stat gives for every id the map leaves out, unless
// the map is the initial one (0 0 4294967295), which leaves none out.
bool namespace_maps(const std::string& map, unsigned long overflow, unsigned long id);

// Which file a path ends at (save_target's walk): the file (device and
// inode) when one is there, or the directory it would be made in and its
// name. Two names of one file (links, hard or symbolic, two spellings of
// one path) have one identity.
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
FileIdentity identity_of(const std::string& path);

}  // namespace tamrel::save_steps

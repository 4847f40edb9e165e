// The steps every save is made of, for the save road's own files
// (replace_file.cpp, switch_record.cpp): what a path names once its links
// are followed, the save's own temporary file, writing, syncing, what a
// rename over a file will meet, and which file a name ends at. Callers use
// replace_file.h and switch_record.h; save_target also serves whatever must
// meet a path as a save does (a judged read, a trainer's record names).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/io/replace_file.h"
#include "engine/io/waits.h"

namespace tamrel::save_steps {

// What a save to a path writes, once the path's links are followed. The
// save, its probe, the checks of a path and a resume file's check all
// start here, so that they meet every path alike.
struct SaveTarget {
  enum class Route { NONE, IN_PLACE, REPLACE };
  Route route = Route::NONE;
  std::string file;     // the path, its links replaced: written in place, or replaced
  bool exists = false;  // a file is there, with status old
  struct stat old {};
  int error = 0;       // NONE: ENOENT for an empty path, EISDIR, or why a lookup failed
  std::string link;    // NONE, EACCES: a link the kernel's rule forbids following (below), in words
};

// Walks path as the kernel's lookup would, name by name, each link met
// (the last name's, a directory's, one in a link's text) replaced by its
// text, a relative one read from the link's directory; `file` names no
// link. A name not taken at the end (a link to nothing included) is a file
// to make there. More links than the kernel follows in one lookup fail
// with ELOOP. A link that lies in a world-writable directory with the
// sticky bit is followed only if it belongs to this process's effective
// user or to the directory's owner (the kernel's fs.protected_symlinks
// rule, applied here whatever the system's setting: a shared directory's
// other users must not steer a save); any other fails with EACCES, `link`
// saying which link and whose it is. Each link is judged by the status it
// is then followed by, so none is followed unjudged.
SaveTarget save_target(const std::string& path);

// The directory a new file beside file is made in ("." for a bare name).
std::string directory_of(const std::string& file);

// The directory part of a path as spelled, up to and with its last slash
// ("" for a bare name): what a name in the same directory starts with.
std::string directory_part(const std::string& path);

// A temporary name's own characters: TEMPORARY_CHARS of TEMPORARY_ALPHABET,
// nothing that could lead out of the target's directory.
inline constexpr std::size_t TEMPORARY_CHARS = 8;
inline constexpr std::string_view TEMPORARY_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
inline bool temporary_chars(const std::string& chars) {
  return chars.size() == TEMPORARY_CHARS && chars.find_first_not_of(TEMPORARY_ALPHABET) == std::string::npos;
}

// "<target>.<8 characters>.tmp", or ".<8 characters>.tmp" in the target's
// directory (short): a fresh name each call. A name already taken only
// costs another try (files are created exclusively), so the characters
// need to differ between saves, not to be secret.
std::string temporary_name(const std::string& target, bool short_form);
// The temporary name of target made of these eight characters.
std::string temporary_name_of(const std::string& target, const std::string& chars, bool short_form);
// Whether target's temporary names take the short form: the long one
// would pass the directory's limit on a name's length.
bool short_form_needed(const std::string& target);

// Opens name for writing, created exclusively with mode (less the umask);
// EINTR asks waits. Returns the descriptor, or -1 with the reason in err.
int create_exclusively(const std::string& name, mode_t mode, int& err, FileWaits waits);

// Writes all of bytes. A descriptor that does not block (a pipe, a device)
// is waited on for room; EINTR asks waits. Returns 0, or why it failed.
int write_all(int fd, std::string_view bytes, FileWaits waits);

// Truncates and writes the existing file t names (route IN_PLACE), for
// files that cannot be replaced: only the file t looked at, opened never
// through a link and never made (ELOOP, or ESTALE for another file there
// now), and, as the kernel's fs.protected_fifos and protected_regular
// rules say, not another user's pipe or file in a world-writable sticky
// directory unless it is the directory owner's (EACCES). Opened without
// waiting (a pipe no one reads refuses at once). A regular file is synced.
// Returns 0, or why it failed.
int write_in_place(const SaveTarget& t, std::string_view bytes, FileWaits waits);

// Gives the save's file the old file's permissions, then its owner and
// group where the system allows it, then its set-ID bits where the system
// allows them. False, with errno set, when the permissions could not be
// set (the only step that may fail the save).
bool keep_owner_and_mode(int fd, const struct stat& old);

// Makes a directory's entries durable. A directory the saver may write but
// not read, or a file system that cannot sync directories, is taken as it
// is. Returns 0, or why it failed.
int sync_directory(const std::string& dir);

// Syncs the file at path (opened for reading, never through a link).
// Returns 0, or why not.
int sync_file(const std::string& path);

// Why a rename over t (a file to replace) would be refused, seen before it
// is made: a failure of step RENAME_REFUSED (its file index 0), or none.
// An immutable or append-only directory (no entry of it may be removed, so
// no file may be renamed out of it or over one in it), a file that is a
// mount point or on another mount than its directory, an immutable or
// append-only file, and another user's file in a directory with the sticky
// bit, which only its owner, the directory's owner or a holder of
// CAP_FOWNER whose user namespace maps the file's owner and group may
// replace. What the system does not report (a file system without these
// attributes, a network file system's own rules) is not seen.
SaveFailure rename_refusal(const SaveTarget& t);

// Whether a user namespace whose map is map (the text of /proc/self/uid_map
// or gid_map: "inside outside count" per line) maps the id stat gave: one
// in its ranges, but never the overflow id (/proc/sys/kernel/overflowuid or
// overflowgid), which stat gives for every id the map leaves out, unless
// the map is the initial one (0 0 4294967295), which leaves none out.
bool namespace_maps(const std::string& map, unsigned long overflow, unsigned long id);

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
FileIdentity identity_of(const std::string& path);

}  // namespace tamrel::save_steps

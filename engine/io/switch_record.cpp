#include "engine/io/switch_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include "engine/io/save_steps.h"

namespace tamrel {

namespace {

using namespace save_steps;
using Route = SaveTarget::Route;

// The record's first words; its version follows. A file at the record's
// name that starts otherwise is someone else's, and is never removed.
constexpr char kWords[] = "tamrel switch record ";
constexpr char kFirstLine[] = "tamrel switch record 3\n";
constexpr char kSwitched = '+', kLeftOut = '-';

// A record is a few lines per file; anything this long is no record.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// How many times a switch settles a record at its name before it gives up:
// each turn is another process's whole switch ending.
constexpr int kMaxCreateTurns = 100;

// How long a start waits on another process's record before it says so.
constexpr std::chrono::seconds kWaitSaid{3};

std::string system_reason(int err) { return std::generic_category().message(err); }

void append_netstring(std::string& out, const std::string& s) { out += std::to_string(s.size()) + ":" + s; }

// FNV-1a over the bytes: a record cut short, or with a byte changed,
// almost surely differs. Not for secrets.
std::string digest(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

// Reads the record's fields in order; any mismatch fails it.
class Cursor {
 public:
  explicit Cursor(const std::string& s) : s_(s) {}
  bool literal(const char* text) {
    const std::string t(text);
    if (s_.compare(at_, t.size(), t) != 0) return false;
    at_ += t.size();
    return true;
  }
  bool number(std::uint64_t& v) {
    std::size_t end = at_;
    for (v = 0; end < s_.size() && s_[end] >= '0' && s_[end] <= '9'; ++end) {
      const std::uint64_t d = static_cast<std::uint64_t>(s_[end] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    if (end == at_) return false;
    at_ = end;
    return true;
  }
  bool one_of(const char* choices, char& got) {
    if (at_ >= s_.size() || s_[at_] == '\0' || std::strchr(choices, s_[at_]) == nullptr) return false;
    got = s_[at_++];
    return true;
  }
  bool netstring(std::string& out) {
    std::uint64_t n = 0;
    if (!number(n) || !literal(":") || n > s_.size() - at_) return false;
    out = s_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  const std::string& s_;
  std::size_t at_ = 0;
};

// The planned record's bytes, ending with their digest. A target is kept by
// its name alone where its walk reached the record's own directory, by its
// whole path otherwise, made absolute (the next run may start elsewhere); a
// temporary file by its characters and its form, the only names a switch
// gives. Returns 0, or why not (EINVAL for any other temporary name).
int planned_image(const std::vector<SwitchEntry>& entries, int record_dir, std::string& out) {
  struct stat r {};
  if (::fstat(record_dir, &r) != 0) return errno;
  out = kFirstLine + std::to_string(entries.size()) + "\n";
  for (const SwitchEntry& e : entries) {
    out += std::string(e.had_old ? "1 " : "0 ") + std::to_string(e.old_dev) + " " + std::to_string(e.old_ino) + " ";
    struct stat d {};
    std::error_code ec;
    if (e.dir >= 0 && ::fstat(e.dir, &d) == 0 && d.st_dev == r.st_dev && d.st_ino == r.st_ino) {
      out += 'r';
      append_netstring(out, name_part(e.target));
    } else {
      const std::string absolute = std::filesystem::absolute(e.target, ec).string();
      if (ec) return ec.value();
      out += 'a';
      append_netstring(out, absolute);
    }
    const std::string tmp = name_part(e.temporary);
    const std::string chars = tmp.size() > TEMPORARY_CHARS + 4 ? tmp.substr(tmp.size() - TEMPORARY_CHARS - 4, 8) : "";
    const auto beside = [&](bool short_form) {
      return e.temporary == directory_part(e.target) + temporary_name_of(name_part(e.target), chars, short_form);
    };
    if (!temporary_chars(chars) || (!beside(false) && !beside(true))) return EINVAL;
    out += beside(false) ? " l" : " s";
    append_netstring(out, chars);
    out += '\n';
  }
  out += "end " + digest(out) + "\n";
  return 0;
}

// The ready line after a planned record: a mark per entry, and a digest of
// the whole record up to it.
std::string ready_line(const std::string& planned, const std::vector<bool>& left_out) {
  std::string line = "ready ";
  for (const bool out : left_out) line += out ? kLeftOut : kSwitched;
  line += ' ';
  return line + digest(planned + line) + "\n";
}

// The record descriptors this process holds open: the mutex is held across
// each open and close, and by a fork (pthread_atfork), so that none is open
// unregistered at a fork; the child closes every one.
struct OpenRecords {
  std::mutex mutex;
  std::vector<int> fds;
};

OpenRecords& open_records() {
  static OpenRecords* const records = [] {
    ::pthread_atfork([] { open_records().mutex.lock(); }, [] { open_records().mutex.unlock(); },
                     [] {
                       for (const int fd : open_records().fds) ::close(fd);
                       open_records().fds.clear();
                       open_records().mutex.unlock();
                     });
    return new OpenRecords();  // never destroyed: a fork may come during exit
  }();
  return *records;
}

// Whether fd is still the file named name in dir (nobody removed or replaced it).
bool still_named(int fd, int dir, const std::string& name) {
  struct stat mine {}, there {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// Where a start says what it waits for and what it leaves (a trainer's console).
std::ostream& out(std::ostream* said) { return said != nullptr ? *said : std::cout; }

// Takes fd's lock (exclusive), tried again in pauses while another process
// holds it, saying once on `said` what it waits for (`waiting`, a line)
// when the wait lasts. Returns 0, or ECANCELED when waits gave up.
int lock_waiting(int fd, const std::string& waiting, FileWaits waits, std::ostream* said) {
  RetryPauses pauses(waits);
  const auto say_at = std::chrono::steady_clock::now() + kWaitSaid;
  for (bool told = false;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (int err = errno; err != EWOULDBLOCK) {
      if (!retry_after(err, waits)) return err;
      continue;
    }
    if (!told && std::chrono::steady_clock::now() >= say_at) {
      told = true;
      out(said) << waiting << std::endl;
    }
    if (pauses.pause() != 0) return ECANCELED;
  }
}

constexpr int kAnotherUsers = -1;  // open_record's answer for another user's record (no errno is negative)

// Opens the record at at (for reading, or as `access` says), never through
// a link, takes its lock when `locked` (as settling and a switch holding
// its own do), and reads it whole. Returns 0 with fd, st and bytes; ENOTSUP
// for no regular file at its name; kAnotherUsers (before any wait) for a
// lock on a record another user owns; ECANCELED when waits gave up; EFBIG
// past kMaxRecordBytes; or why it could not be read.
int open_record(const SaveTarget& at, const SwitchRecord& record, bool locked, FileWaits waits,
                RecordDescriptor& fd, struct stat& st, std::string& bytes, int access = O_RDONLY) {
  const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int err = 0;;) {
    err = fd.open([&] { return ::openat(at.dir.get(), at.name.c_str(), flags); });
    if (err == ELOOP) return ENOTSUP;
    if (err != 0 && retry_after(err, waits)) continue;
    if (err != 0) return err;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ENOTSUP;
    if (!locked) break;
    if (st.st_uid != ::geteuid()) return kAnotherUsers;
    const std::string waiting = "Waiting for another process's switch of these files (its record is " + record.path;
    if ((err = lock_waiting(fd.get(), waiting + ")", waits, record.said)) != 0) return err;
    if (still_named(fd.get(), at.dir.get(), at.name)) break;  // else its switch ended and removed it meanwhile
  }
  char buf[1 << 14];
  for (ssize_t n = 1; n != 0;) {
    n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxRecordBytes) return EFBIG;
  }
  return 0;
}

// The names in directory dir that are temporary names of stem. Returns 0,
// or why dir could not be listed: a listing that fails is not an empty one.
int temporaries_in(int dir, const std::string& stem, std::vector<std::string>& names) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return err;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d))
    if (temporary_of(e->d_name, stem)) names.push_back(e->d_name);
  const int err = errno;
  ::closedir(d);
  return err;
}

// The temporary files, of any user's, beside each of targets (their links
// followed), in words: what a switch of them cut short leaves, with the
// directories at such names apart (no file's removal removes one). Returns
// 0, or why a directory of theirs (`unlisted`) could not be listed.
int temporaries_beside(const std::vector<std::string>& targets, std::vector<std::string>& found,
                       std::vector<std::string>& directories, std::string& unlisted) {
  for (const std::string& path : targets) {
    const SaveTarget t = save_target(path);
    if (t.route == Route::IN_PLACE || t.error == ENOENT || t.error == ENOTDIR || t.error == EISDIR) continue;
    std::vector<std::string> names;
    const std::string stem = t.route == Route::NONE || short_form_needed(t.dir.get(), t.name) ? "." : t.name + ".";
    const int err = t.route == Route::NONE ? t.error : temporaries_in(t.dir.get(), stem, names);
    if (err != 0) {
      unlisted = t.route == Route::NONE ? t.file : directory_of(t.file);
      return err;
    }
    for (const std::string& n : names) {
      struct stat st {};
      std::vector<std::string>& kind =
          ::fstatat(t.dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? directories : found;
      if (std::find(kind.begin(), kind.end(), directory_part(t.file) + n) == kind.end())
        kind.push_back(directory_part(t.file) + n);
    }
  }
  return 0;
}

// The record's own temporary files (where a file system has no unnamed
// files) that a process killed before it named its record left: this
// user's that have bytes and no lock go, since a switch locks its file
// before the first byte and keeps the lock until the file's name is gone.
// An empty one may be a live start's, not yet locked: it is named, never
// removed. Nothing another user can lock holds a switch here. A directory
// that cannot be read cannot be listed either: nothing goes there.
void remove_stale_record_files(const SaveTarget& at, std::ostream* said) {
  std::vector<std::string> names;
  temporaries_in(at.dir.get(), at.name + ".", names);
  for (const std::string& n : names) {
    RecordDescriptor fd;
    struct stat st {};
    const auto opener = [&] { return ::openat(at.dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); };
    if (fd.open(opener) != 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (st.st_size == 0)
      out(said) << "Not removed: " << directory_part(at.file) << n << ", an empty record file that a start on these "
                << "files may still be making (or one killed as it began left); remove it once no run on these "
                << "files is under way" << std::endl;
    else if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(fd.get(), at.dir.get(), n))
      ::unlinkat(at.dir.get(), n.c_str(), 0);
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return s;
}

// The end of a refusal that advises removing the record: with it, the
// switch's temporary files, which nothing would remove after, and
// directories at such names moved away (no removal of a file removes one).
std::string advice(const std::vector<std::string>& left, const std::vector<std::string>& directories = {}) {
  const std::string move = directories.size() == 1 ? ", and move the directory " : ", and move the directories ";
  return "; remove the record" + (left.empty() ? std::string() : " and " + joined(left)) +
         (directories.empty() ? "" : move + joined(directories) + " elsewhere,") + " to keep the files as they are";
}

// An entry being settled: its target's directory reached once (the
// record's own for a target named beside it), the names there, what is at
// the temporary name, and whether the target was renamed or cannot be.
//
// A rename empties its temporary name. So a target that changed since the
// record was made, with nothing at its temporary name, was renamed (done);
// with something there, this switch did not rename it (a copy of the
// directory, a restore, a name linked anew) and the switch is refused
// (foreign), unless that is the target's own file under a second name (one
// file, as deduplicating tools link a network that did not change between
// two checkpoints), which a rename would leave as it is: done. At a target
// that did not change, the switch's own file is a regular file of the run's
// user, whatever its links (ours): in a ready record the switch made and
// synced it there, and in a directory with the sticky bit only its owner,
// the directory's owner or root could have replaced it. A second name (a
// snapshot made with hard links, or another user's link where the system
// does not protect hard links) makes it no other file; refusing it stopped
// a switch that could be finished. A second name of the target goes
// whichever way the switch ends: renaming it over the target does nothing.
struct Place {
  Descriptor dir{-1};
  std::string name, tmp;
  bool present = false, directory = false, ours = false, one_file = false, done = false, foreign = false,
       blocked = false;
};

// Settles the record at.name in at.dir: the rule atop switch_record.h.
Settlement settle_at(const SaveTarget& at, const SwitchRecord& record_at, FileWaits waits) {
  using Outcome = Settlement::Outcome;
  const std::string& record = record_at.path;
  Settlement s;
  const auto refuse = [&](std::string reason) {
    s.outcome = Outcome::REFUSED;
    s.reason = std::move(reason);
    return s;
  };
  remove_stale_record_files(at, record_at.said);
  RecordDescriptor fd;
  struct stat st {}, tmp {};
  std::string bytes;
  // No such name: no record. One that cannot be read is refused.
  const int err = open_record(at, record_at, true, waits, fd, st, bytes);
  if (err == ENOENT || err == ENAMETOOLONG) return s;
  if (err == ECANCELED) return refuse("the wait for another process's switch recorded in " + record + " was given up");
  if (err == kAnotherUsers)
    return refuse("the record " + record + " belongs to another user, and a run settles only records its own user made");
  std::vector<SwitchEntry> entries;
  bool ready = false;
  const RecordBytes kind = err == 0 ? read_record(bytes, record, entries, ready) : RecordBytes::WHOLE;
  if (err == ENOTSUP || kind == RecordBytes::FOREIGN)
    return refuse(record + " is not the record of a switch, and a switch needs its name");
  if (err != 0) return refuse("the record " + record + " cannot be read: " + system_reason(err));
  if (kind == RecordBytes::STRANGE_NAMES)
    return refuse("the record " + record + " names files that no switch makes, so it is left as it is");
  if (kind == RecordBytes::NOT_WHOLE) {
    std::vector<std::string> left, directories;  // at its files' temporary names, whoever's, in words
    std::string unlisted;
    if (const int list_err = temporaries_beside(record_at.files, left, directories, unlisted); list_err != 0)
      return refuse("the record " + record + " does not read whole, and " + unlisted +
                    " cannot be listed to see whether its switch stopped part-way: " + system_reason(list_err));
    if (const std::size_t n = left.size() + directories.size(); n != 0) {
      std::vector<std::string> all = left;
      all.insert(all.end(), directories.begin(), directories.end());
      return refuse("the record " + record + " does not read whole, and " + joined(all) + (n == 1 ? " is" : " are") +
                    " there, so its switch may have stopped part-way" + advice(left, directories));
    }
  }

  // 1. Each target's directory reached once, and nothing touched until
  // the whole switch is known to go one way (Place).
  std::vector<Place> places(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SwitchEntry& e = entries[i];
    Place& p = places[i];
    const bool beside = directory_part(e.target) == directory_part(record);
    SaveTarget t = beside ? SaveTarget{} : save_target(e.target, Last::NAMED);
    if (!beside && t.route == Route::NONE)
      return refuse(!t.link.empty() ? t.link : e.target + " cannot be reached: " + system_reason(t.error));
    p.dir.reset(beside ? ::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0) : t.dir.release());
    p.name = name_part(e.target);
    p.tmp = name_part(e.temporary);
    const bool there = ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool as_recorded = there ? e.had_old && st.st_dev == e.old_dev && st.st_ino == e.old_ino : !e.had_old;
    const bool changed = !e.left_out && !as_recorded;
    p.present = ::fstatat(p.dir.get(), p.tmp.c_str(), &tmp, AT_SYMLINK_NOFOLLOW) == 0;
    p.directory = p.present && S_ISDIR(tmp.st_mode);
    p.ours = p.present && S_ISREG(tmp.st_mode) && tmp.st_uid == ::geteuid();
    p.one_file = p.present && there && tmp.st_dev == st.st_dev && tmp.st_ino == st.st_ino;
    p.done = changed && (!p.present || p.one_file);
    p.foreign = changed && !p.done;
    p.blocked = ready && !e.left_out && !changed && !p.ours;
  }
  const bool renamed_any = std::any_of(places.begin(), places.end(), [](const Place& p) { return p.done; });
  // A refusal's advice names every file at the record's temporary names,
  // whoever's it seems to be: a file it left out would stay for good.
  const auto advice_here = [&] {
    std::vector<std::string> left, directories;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (places[i].present) (places[i].directory ? directories : left).push_back(entries[i].temporary);
    return advice(left, directories);
  };
  const auto mixed = [&](const std::string& why) {
    std::vector<std::string> newer, older;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!entries[i].left_out) (places[i].done ? newer : older).push_back(entries[i].target);
    const auto hold = [](const std::vector<std::string>& set) { return set.size() == 1 ? " holds" : " hold"; };
    return refuse("a switch of files was cut short (its record is " + record + "): " +
                  (newer.empty() ? joined(older) + hold(older) + " the older set"
                                 : joined(newer) + hold(newer) + " the newer set and " + joined(older) + " the older") +
                  ", and " + why + advice_here());
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SwitchEntry& e = entries[i];
    if (!ready && (places[i].done || places[i].foreign))
      return refuse("the record " + record + " says its switch renamed nothing yet, but " + e.target +
                    " has changed since" + advice_here());
    if (places[i].foreign)
      return mixed(e.target + " has changed since the record was made, yet its newer file (" + e.temporary +
                   ") is still there, so something other than this switch changed it (a copy of the directory, a "
                   "restore)");
    if (renamed_any && places[i].blocked)
      return mixed("the newer file of " + e.target + " (" + e.temporary +
                   (places[i].present ? ") is not a file this switch made" : ") is missing"));
  }
  // A ready switch that renamed nothing yet, a file of it lost or not its
  // own: every target is still the older file, so it is undone.
  if (!renamed_any && std::any_of(places.begin(), places.end(), [](const Place& p) { return p.blocked; })) ready = false;

  // 2. Ready: the renames, in the record's order, each new file synced first.
  for (std::size_t i = 0; ready && i < entries.size(); ++i) {
    Place& p = places[i];
    if (entries[i].left_out || p.done || p.one_file) continue;
    const Descriptor file(::openat(p.dir.get(), p.tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    int rename_err = file.get() < 0 || ::fsync(file.get()) != 0 ? errno : 0;
    if (rename_err == 0 && ::renameat(p.dir.get(), p.tmp.c_str(), p.dir.get(), p.name.c_str()) != 0) rename_err = errno;
    if (rename_err != 0)
      return mixed("the newer file of " + entries[i].target + " (" + entries[i].temporary +
                   ") cannot be renamed over it: " + system_reason(rename_err));
    p.done = true;
    p.present = p.ours = false;
  }

  // 3. The switch's own files left go; the renames are made durable; the
  // record goes (one that cannot be removed is refused: every start would
  // settle it again).
  for (const Place& p : places) {
    if (p.ours) ::unlinkat(p.dir.get(), p.tmp.c_str(), 0);
    if (p.done) sync_directory(p.dir.get());
  }
  if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0 && errno != ENOENT)
    return refuse("the record " + record + " cannot be removed: " + system_reason(errno) +
                  (kind != RecordBytes::WHOLE ? ""
                   : ready                    ? " (the switch it records is finished)"
                                              : " (the switch it records is undone)"));
  sync_directory(at.dir.get());
  s.outcome = ready ? Outcome::FINISHED : Outcome::UNDONE;
  return s;
}

}  // namespace

RecordBytes read_record(const std::string& bytes, const std::string& record, std::vector<SwitchEntry>& entries,
                        bool& ready) {
  entries.clear();
  ready = false;
  const std::size_t words = sizeof kWords - 1;
  // Cut short within its first words.
  if (bytes.size() < words)
    return std::string(kWords).compare(0, bytes.size(), bytes) == 0 ? RecordBytes::NOT_WHOLE : RecordBytes::FOREIGN;
  if (bytes.compare(0, words, kWords) != 0) return RecordBytes::FOREIGN;
  const auto not_whole = [&entries] {
    entries.clear();
    return RecordBytes::NOT_WHOLE;
  };
  Cursor c(bytes);
  std::uint64_t n = 0;
  bool strange = false;  // a name no switch gives, in a record otherwise whole
  if (!c.literal(kFirstLine) || !c.number(n) || !c.literal("\n") || n > bytes.size()) return not_whole();
  for (std::uint64_t i = 0; i < n; ++i) {
    SwitchEntry e;
    char had_old = 0, target_form = 0, temporary_form = 0;
    std::string target, chars;
    if (!c.one_of("01", had_old) || !c.literal(" ") || !c.number(e.old_dev) || !c.literal(" ") ||
        !c.number(e.old_ino) || !c.literal(" ") || !c.one_of("ra", target_form) || !c.netstring(target) ||
        !c.literal(" ") || !c.one_of("ls", temporary_form) || !c.netstring(chars) || !c.literal("\n"))
      return not_whole();
    // Only names a switch gives: a name in the record's directory, a whole
    // path elsewhere, and a temporary file of the target's beside it.
    if (target.find('\0') != std::string::npos ||
        (target_form == 'r' ? target.find('/') != std::string::npos || target.empty() || target == "." || target == ".."
                            : target.empty() || target[0] != '/') ||
        !temporary_chars(chars))
      strange = true;
    e.target = target_form == 'r' ? directory_part(record) + target : target;
    e.temporary = directory_part(e.target) + temporary_name_of(name_part(e.target), chars, temporary_form == 's');
    e.had_old = had_old == '1';
    entries.push_back(std::move(e));
  }
  const std::size_t body = c.at();
  if (!c.literal("end ") || !c.literal(digest(bytes.substr(0, body)).c_str()) || !c.literal("\n")) return not_whole();
  if (strange) {
    entries.clear();
    return RecordBytes::STRANGE_NAMES;
  }
  // Ready only by a whole ready line: anything else after the planned
  // record is one cut short, before any rename (planned).
  const std::size_t planned = c.at();
  std::vector<bool> left_out;
  char mark = 0;
  if (c.literal("ready "))
    while (left_out.size() < n && c.one_of("+-", mark)) left_out.push_back(mark == kLeftOut);
  ready = left_out.size() == n && bytes.compare(planned, std::string::npos,
                                                ready_line(bytes.substr(0, planned), left_out)) == 0;
  for (std::size_t i = 0; ready && i < n; ++i) entries[i].left_out = left_out[i];
  return RecordBytes::WHOLE;
}

int RecordDescriptor::open(const std::function<int()>& opener) {
  reset();
  const std::lock_guard<std::mutex> lock(open_records().mutex);
  if ((fd_ = opener()) < 0) return errno;
  open_records().fds.push_back(fd_);
  return 0;
}

void RecordDescriptor::reset() {
  if (fd_ < 0) return;
  OpenRecords& records = open_records();
  const std::lock_guard<std::mutex> lock(records.mutex);
  records.fds.erase(std::remove(records.fds.begin(), records.fds.end(), fd_), records.fds.end());
  ::close(fd_);
  fd_ = -1;
}

int HeldRecord::create(const SwitchRecord& record, const std::vector<SwitchEntry>& entries, FileWaits waits,
                       std::string* refusal) {
  SaveTarget at = save_target(record.path, Last::NAMED);
  if (at.route == Route::NONE) {
    if (refusal != nullptr) *refusal = at.link;
    return at.error;
  }
  std::string image;
  if (const int err = planned_image(entries, at.dir.get(), image); err != 0) return err;
  const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  RetryPauses pauses(waits);
  for (int turn = 0;; ++turn) {
    // 1. Written whole and synced under no name (an unnamed file, or a
    // temporary name of the record's own, locked before its first byte:
    // remove_stale_record_files), its owner's alone whatever the umask
    // (anyone who could open it could hold its lock). Where /proc is, it is
    // named through its descriptor.
    struct Unnamed {
      const int dir;
      std::string name;
      ~Unnamed() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
      }
    } unnamed{at.dir.get(), {}};
    RecordDescriptor made;
    int err = made.open([&] { return proc ? ::openat(at.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1; });
    if (err != 0 || !proc) {
      const std::string own = temporary_name(at.name, short_form_needed(at.dir.get(), at.name));
      // No waits under the registry's lock: a handler run there could fork.
      if ((err = made.open([&] { return create_exclusively(at.dir.get(), own, 0600, err, wait_without_limit); })))
        return err;
      unnamed.name = own;
    }
    const std::string waiting = "Waiting for another process's lock on " + directory_part(at.file) + unnamed.name;
    if (::fchmod(made.get(), 0600) != 0) return errno;
    if ((err = lock_waiting(made.get(), waiting, waits, record.said)) != 0) return err;
    if ((err = write_all(made.get(), image, waits)) != 0) return err;
    if (::fdatasync(made.get()) != 0) return errno;

    // 2. Given its name: a record already there is another switch's, waited
    // for and settled, turn after turn.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(made.get());
    if (unnamed.name.empty() ? ::linkat(AT_FDCWD, by_descriptor.c_str(), at.dir.get(), at.name.c_str(), AT_SYMLINK_FOLLOW)
                             : ::linkat(at.dir.get(), unnamed.name.c_str(), at.dir.get(), at.name.c_str(), 0)) {
      if ((err = errno) != EEXIST && retry_after(err, waits)) continue;
      if (err != EEXIST) return err;
      const Settlement s = settle_at(at, record, waits);
      if (s.outcome == Settlement::Outcome::REFUSED || turn + 1 >= kMaxCreateTurns) {
        if (refusal != nullptr)
          *refusal = s.outcome == Settlement::Outcome::REFUSED
                         ? s.reason
                         : "the record " + record.path + " is still there after it was settled " +
                               std::to_string(kMaxCreateTurns) + " times";
        return EEXIST;
      }
      if (pauses.pause() != 0) return ECANCELED;
      continue;
    }
    made.reset();

    // 3. Locked through its name, as every start opens it (on FUSE each
    // name of a file can be an inode of its own to the kernel, and a lock
    // taken through one name is not seen through another), and confirmed
    // to be the record written here: a start that settled it between its
    // naming and this lock removed it, and it is made anew.
    struct stat st {};
    std::string bytes;
    err = open_record(at, record, true, waits, fd_, st, bytes, O_RDWR);
    if (err != 0 && err != ENOENT && err != kAnotherUsers) return err;
    if (err == 0 && bytes == image) break;
    fd_.reset();
  }
  name_ = at.name;
  dir_ = std::move(at.dir);
  planned_ = std::move(image);
  return sync_directory(dir_.get());
}

int HeldRecord::ready(const std::vector<bool>& left_out) {
  const std::string line = ready_line(planned_, left_out);
  const ssize_t n = ::pwrite(fd_.get(), line.data(), line.size(), static_cast<off_t>(planned_.size()));
  if (n != static_cast<ssize_t>(line.size())) return n < 0 ? errno : EIO;
  return ::fdatasync(fd_.get()) == 0 ? 0 : errno;
}

int HeldRecord::planned_again() {
  if (::ftruncate(fd_.get(), static_cast<off_t>(planned_.size())) != 0) return errno;
  return ::fdatasync(fd_.get()) == 0 ? 0 : errno;
}

int HeldRecord::remove() {
  if (!held()) return 0;
  // Not synced: a record that a power cut brings back names a switch that
  // is done (every rename synced before the record goes) or undone (its
  // files removed), which the next start settles as such.
  int err = 0;
  if (still_named(fd_.get(), dir_.get(), name_) && ::unlinkat(dir_.get(), name_.c_str(), 0) != 0) err = errno;
  fd_.reset();
  dir_.reset(-1);
  return err;
}

Settlement settle_pending_switch(const SwitchRecord& record, FileWaits waits) {
  const SaveTarget at = save_target(record.path, Last::NAMED);
  // No directory on its way (nor a name that long): no record. A link not
  // to follow, or a directory not to search, on its way is refused.
  if (at.route != Route::NONE) return settle_at(at, record, waits);
  if (at.error == ENOENT || at.error == ENOTDIR || at.error == ENAMETOOLONG) return {};
  return {Settlement::Outcome::REFUSED,
          !at.link.empty() ? at.link : "the record " + record.path + " cannot be read: " + system_reason(at.error)};
}

RecordFor record_for(const std::string& record, const std::string& path, FileWaits waits) {
  const SaveTarget at = save_target(record, Last::NAMED);
  RecordDescriptor fd;
  struct stat st {};
  std::string bytes;
  const int err = at.route == Route::NONE ? ENOENT : open_record(at, {record}, false, waits, fd, st, bytes);
  if (err == ENOENT || err == ENOTSUP) return RecordFor::NONE;
  std::vector<SwitchEntry> entries;
  bool ready = false;
  if (err != 0) return RecordFor::ANOTHER_USERS;
  bool names = read_record(bytes, record, entries, ready) == RecordBytes::NOT_WHOLE;
  const FileIdentity wanted = identity_of(path);
  for (const SwitchEntry& e : entries) names = names || identity_of(e.target) == wanted;
  if (!names) return RecordFor::NONE;
  return st.st_uid == ::geteuid() ? RecordFor::TO_SETTLE : RecordFor::ANOTHER_USERS;
}

}  // namespace tamrel

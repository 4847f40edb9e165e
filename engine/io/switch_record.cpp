#include "engine/io/switch_record.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <system_error>

#include "engine/io/descriptor.h"
#include "engine/io/save_steps.h"

namespace tamrel {

namespace {

using namespace save_steps;

// The record's first words; its version follows. A file at the record's
// name that starts otherwise is someone else's, and is never removed.
constexpr char kWords[] = "tamrel switch record ";
constexpr char kFirstLine[] = "tamrel switch record 3\n";
constexpr char kSwitched = '+', kLeftOut = '-';

// A record is a few lines per file; anything this long is no record.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// How many times a switch settles a record at its name before it gives up:
// each turn is another process's whole switch ending, so a record still
// there after this many was not removed by its settling (and no
// refusal said why).
constexpr int kMaxCreateTurns = 100;

// How long a start waits on another process's record before it says so.
constexpr std::chrono::seconds kWaitSaid{3};

// ------------------------------------------------------------ the bytes

void append_netstring(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// FNV-1a over the bytes: a record cut short, or with a byte changed,
// almost surely differs. Not for secrets: for telling a record that reads
// whole.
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

// A target is kept by its name alone when it lies in the record's own
// directory (as spelled: the next run finds the record by the same
// spelling), and by its whole path otherwise, made absolute (the next run
// may start in another directory). Returns 0, or why the working directory
// could not be read.
int append_target(std::string& out, const std::string& target, const std::string& record) {
  const std::string dir = directory_part(record);
  if (directory_part(target) == dir) {
    out += 'r';
    append_netstring(out, target.substr(dir.size()));
    return 0;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return ec.value();
  out += 'a';
  append_netstring(out, absolute.string());
  return 0;
}

// A temporary file is kept by its characters and its form, beside its
// target: the only names a switch gives (save_steps::temporary_name).
// Returns 0, or EINVAL for any other name.
int append_temporary(std::string& out, const std::string& temporary, const std::string& target) {
  const std::size_t tmp_end = 4;  // ".tmp"
  if (temporary.size() <= TEMPORARY_CHARS + tmp_end) return EINVAL;
  const std::string chars = temporary.substr(temporary.size() - tmp_end - TEMPORARY_CHARS, TEMPORARY_CHARS);
  if (!temporary_chars(chars)) return EINVAL;
  for (const bool short_form : {false, true}) {
    if (temporary != temporary_name_of(target, chars, short_form)) continue;
    out += short_form ? 's' : 'l';
    append_netstring(out, chars);
    return 0;
  }
  return EINVAL;
}

// The planned record's bytes, ending with their digest. Returns 0, or why
// they cannot be made.
int planned_image(const std::vector<SwitchEntry>& entries, const std::string& record, std::string& out) {
  out = kFirstLine + std::to_string(entries.size()) + "\n";
  for (const SwitchEntry& e : entries) {
    out += std::string(e.had_old ? "1 " : "0 ") + std::to_string(e.old_dev) + " " + std::to_string(e.old_ino) + " ";
    if (const int err = append_target(out, e.target, record); err != 0) return err;
    out += ' ';
    if (const int err = append_temporary(out, e.temporary, e.target); err != 0) return err;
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

// ------------------------------------------------------------ opening and locking

// Whether fd is still the file at path (nobody removed or replaced it).
bool still_named(int fd, const std::string& path) {
  struct stat mine {}, there {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

// Takes fd's lock (the record at path), tried again in pauses while
// another process holds it (nothing to poll: the other process's switch is
// the wait), saying once on `said` what it waits for when the wait lasts.
// Returns 0, or ECANCELED when waits gave up.
int lock_waiting(int fd, const std::string& path, FileWaits waits, std::ostream* said) {
  RetryPauses pauses(waits);
  const auto say_at = std::chrono::steady_clock::now() + kWaitSaid;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    int err = errno;
    if (err != EWOULDBLOCK) {
      if (!retry_after(err, waits)) return err;
      continue;
    }
    if (!told && std::chrono::steady_clock::now() >= say_at) {
      told = true;
      (said != nullptr ? *said : std::cout)
          << "Waiting for another process's switch of these files (its record is " << path << ")" << std::endl;
    }
    if (pauses.pause() != 0) return ECANCELED;
  }
}

// Opens the record at path for reading, never through a link. Returns 0
// with fd and its status, ENOTSUP when the name holds no regular file (a
// link included), or why it could not be opened.
int open_record(const std::string& path, FileWaits waits, Descriptor& fd, struct stat& st) {
  for (;;) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() >= 0) break;
    int err = errno;
    if (err == ELOOP) return ENOTSUP;
    if (!retry_after(err, waits)) return err;
  }
  if (::fstat(fd.get(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : ENOTSUP;
}

// open_locked's answer for a record another user owns (no errno is negative).
constexpr int kAnotherUsers = -1;

// Opens and locks the record at path for settling. Returns 0 with fd set,
// ENOENT when there is none, ECANCELED when waits gave up, ENOTSUP when
// the name holds no regular file, kAnotherUsers (before any wait) when its
// owner is not this process's effective user, or why it could not be
// opened.
int open_locked(const SwitchRecord& record, FileWaits waits, Descriptor& fd) {
  for (;;) {
    struct stat st {};
    if (const int err = open_record(record.path, waits, fd, st); err != 0) return err;
    if (st.st_uid != ::geteuid()) return kAnotherUsers;
    if (const int err = lock_waiting(fd.get(), record.path, waits, record.said); err != 0) return err;
    if (still_named(fd.get(), record.path)) return 0;  // else its switch ended and removed it meanwhile
  }
}

// The record open at fd, read whole: its kind, entries and state. Returns
// 0, or why it cannot be read (EFBIG past kMaxRecordBytes: no record is
// that long).
int read_open_record(int fd, const std::string& path, RecordBytes& kind, std::vector<SwitchEntry>& entries,
                     bool& ready) {
  std::string bytes;
  char buf[1 << 14];
  for (ssize_t n = 1; n != 0;) {
    n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxRecordBytes) return EFBIG;
  }
  kind = read_record(bytes, path, entries, ready);
  return 0;
}

// ------------------------------------------------------------ settling

// Whether the target of e is still the file it was before the switch.
bool unchanged(const SwitchEntry& e) {
  struct stat st {};
  if (::lstat(e.target.c_str(), &st) != 0) return !e.had_old && errno == ENOENT;
  return e.had_old && static_cast<std::uint64_t>(st.st_dev) == e.old_dev &&
         static_cast<std::uint64_t>(st.st_ino) == e.old_ino;
}

// What is at a temporary file's name: nothing, a regular file of the
// run's own user (the only kind settling renames or removes), or anything
// else.
enum class Temporary { ABSENT, OURS, NOT_OURS };
Temporary temporary_at(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT ? Temporary::ABSENT : Temporary::NOT_OURS;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() ? Temporary::OURS : Temporary::NOT_OURS;
}

// The temporary files, of any user's, beside each of targets (their links
// followed): what a switch of them that stopped part-way leaves.
std::vector<std::string> temporaries_beside(const std::vector<std::string>& targets) {
  std::vector<std::string> found;
  for (const std::string& path : targets) {
    const SaveTarget t = save_target(path);
    if (t.route != SaveTarget::Route::REPLACE) continue;
    const std::string dir = directory_of(t.file), name = std::filesystem::path(t.file).filename().string();
    const bool short_form = short_form_needed(t.file);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      const std::string stem = short_form ? "." : name + ".";
      if (n.size() != stem.size() + TEMPORARY_CHARS + 4 || n.compare(0, stem.size(), stem) != 0 ||
          n.compare(n.size() - 4, 4, ".tmp") != 0 || !temporary_chars(n.substr(stem.size(), TEMPORARY_CHARS)))
        continue;
      const std::string full = (std::filesystem::path(dir) / n).string();
      if (std::find(found.begin(), found.end(), full) == found.end()) found.push_back(full);
    }
    ::closedir(d);
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return s;
}

// The words of a switch that cannot be settled: which files hold which set.
std::string mixed_reason(const std::string& record, const std::vector<SwitchEntry>& entries,
                         const std::vector<bool>& done, const std::string& why) {
  std::vector<std::string> newer, older;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].left_out) (done[i] ? newer : older).push_back(entries[i].target);
  return "a switch of files was cut short (its record is " + record + "): " + joined(newer) +
         (newer.size() == 1 ? " holds" : " hold") + " the newer set and " + joined(older) + " the older, and " + why +
         "; remove the record to keep the files as they are";
}

std::string system_reason(int err) { return std::generic_category().message(err); }

}  // namespace

// ------------------------------------------------------------ bytes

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
    e.temporary = temporary_name_of(e.target, chars, temporary_form == 's');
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

// ------------------------------------------------------------ the held record

int HeldRecord::create(const SwitchRecord& record, const std::vector<SwitchEntry>& entries, FileWaits waits,
                       std::string* refusal) {
  std::string image;
  if (const int err = planned_image(entries, record.path, image); err != 0) return err;
  // 1. Written whole, synced and locked under no name (an unnamed file, or
  // where the file system has none, a temporary name of the record's own,
  // removed as this ends: only a kill leaves it), its owner's alone whatever
  // the umask: anyone who could open it could hold the lock, and every start.
  const std::string dir = directory_of(record.path);
  const bool unnamed = ::access("/proc/self/fd", X_OK) == 0;  // where linkat finds an unnamed file
  Descriptor fd(unnamed ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1);
  struct Named {
    std::string name;
    ~Named() {
      if (!name.empty()) ::unlink(name.c_str());
    }
  } named;
  int err = 0;
  if (fd.get() < 0) {
    named.name = temporary_name(record.path, short_form_needed(record.path));
    fd.reset(create_exclusively(named.name, 0600, err, waits));
    if (fd.get() < 0) return err;
  }
  if (::fchmod(fd.get(), 0600) != 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  if ((err = write_all(fd.get(), image, waits)) != 0) return err;
  if (::fdatasync(fd.get()) != 0) return errno;

  // 2. Given its name: a record already there is another switch's, waited
  // for and settled, turn after turn (other processes of the same names
  // come and go, so the turns are few; kMaxCreateTurns ends them).
  const std::string from = named.name.empty() ? "/proc/self/fd/" + std::to_string(fd.get()) : named.name;
  RetryPauses pauses(waits);
  for (int turn = 0;; ++turn) {
    const int follow = named.name.empty() ? AT_SYMLINK_FOLLOW : 0;  // /proc/self/fd/N names the unnamed file
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, record.path.c_str(), follow) == 0) break;
    err = errno;
    if (err != EEXIST) {
      if (retry_after(err, waits)) continue;
      return err;
    }
    const Settlement s = settle_pending_switch(record, waits);
    if (s.outcome == Settlement::Outcome::REFUSED || turn + 1 == kMaxCreateTurns) {
      if (refusal != nullptr)
        *refusal = s.outcome == Settlement::Outcome::REFUSED
                       ? s.reason
                       : "the record " + record.path + " is still there after it was settled " +
                             std::to_string(kMaxCreateTurns) + " times";
      return EEXIST;
    }
    if (pauses.pause() != 0) return ECANCELED;
  }
  fd_.reset(fd.release());
  path_ = record.path;
  planned_ = std::move(image);
  return sync_directory(dir);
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
  if (still_named(fd_.get(), path_) && ::unlink(path_.c_str()) != 0) err = errno;
  fd_.reset(-1);
  return err;
}

// ------------------------------------------------------------ settling

Settlement settle_pending_switch(const SwitchRecord& record_at, FileWaits waits) {
  using Outcome = Settlement::Outcome;
  const std::string& record = record_at.path;
  Settlement s;
  const auto refuse = [&](std::string reason) {
    s.outcome = Outcome::REFUSED;
    s.reason = std::move(reason);
    return s;
  };
  // Neither the record nor a target is reached through a link the kernel's rule would not follow.
  if (std::string link = save_target(record).link; !link.empty()) return refuse(std::move(link));
  Descriptor fd(-1);
  const int err = open_locked(record_at, waits, fd);
  // No such name (nor a directory on its way; nor a name that long): no
  // record. A record there that cannot be read (its permissions, a
  // directory that may not be searched) is one this run cannot settle.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return s;
  if (err == ECANCELED) return refuse("the wait for another process's switch recorded in " + record + " was given up");
  if (err == ENOTSUP) return refuse(record + " is not the record of a switch, and a switch needs its name");
  if (err == kAnotherUsers)
    return refuse("the record " + record +
                  " belongs to another user, and a run settles only records its own user made");
  if (err != 0) return refuse("the record " + record + " cannot be read: " + system_reason(err));

  RecordBytes kind = RecordBytes::NOT_WHOLE;
  std::vector<SwitchEntry> entries;
  bool ready = false;
  if (const int read_err = read_open_record(fd.get(), record, kind, entries, ready); read_err != 0)
    return refuse("the record " + record + " cannot be read: " + system_reason(read_err));
  if (kind == RecordBytes::FOREIGN)
    return refuse(record + " is not the record of a switch, and a switch needs its name");
  if (kind == RecordBytes::STRANGE_NAMES)
    return refuse("the record " + record + " names files that no switch makes, so it is left as it is");
  if (kind == RecordBytes::NOT_WHOLE) {
    const std::vector<std::string> left = temporaries_beside(record_at.files);
    if (!left.empty())
      return refuse("the record " + record + " does not read whole, and " + joined(left) +
                    (left.size() == 1 ? " is" : " are") +
                    " there, so its switch may have stopped part-way; remove the record to keep the files as they "
                    "are");
  }

  // 1. Every file as the record's state says it can be: nothing touched
  // until the whole switch is known to go one way.
  const std::size_t n = entries.size();
  std::vector<bool> done(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const SwitchEntry& e = entries[i];
    if (e.left_out) continue;
    if (std::string link = save_target(directory_of(e.target)).link; !link.empty()) return refuse(std::move(link));
    const Temporary tmp = temporary_at(e.temporary);
    done[i] = tmp == Temporary::ABSENT && !unchanged(e);
    if (!ready && !unchanged(e))
      return refuse("the record " + record + " says its switch renamed nothing yet, but " + e.target +
                    " has changed since; remove the record to keep the files as they are");
    if (ready && tmp == Temporary::ABSENT && !done[i])
      return refuse(mixed_reason(record, entries, done, "the newer file of " + e.target + " (" + e.temporary +
                                                             ") is missing"));
    if (ready && tmp == Temporary::NOT_OURS)
      return refuse(mixed_reason(record, entries, done, "the newer file of " + e.target + " (" + e.temporary +
                                                             ") is not a file of this user's"));
  }

  // 2. Ready: the renames, in the record's order, each new file synced first.
  for (std::size_t i = 0; ready && i < n; ++i) {
    const SwitchEntry& e = entries[i];
    if (e.left_out || done[i]) continue;
    int rename_err = sync_file(e.temporary);
    if (rename_err == 0 && ::rename(e.temporary.c_str(), e.target.c_str()) != 0) rename_err = errno;
    if (rename_err != 0)
      return refuse(mixed_reason(record, entries, done,
                                 "the newer file of " + e.target + " (" + e.temporary +
                                     ") cannot be renamed over it: " + system_reason(rename_err)));
    done[i] = true;
  }

  // 3. What is left of the switch's own files goes; the renames are made
  // durable; then the record goes (one left in place would be settled
  // again by every start, so one that cannot be removed is refused).
  std::vector<std::string> synced;
  for (std::size_t i = 0; i < n; ++i) {
    if (!done[i] && temporary_at(entries[i].temporary) == Temporary::OURS) ::unlink(entries[i].temporary.c_str());
    const std::string dir = directory_of(entries[i].target);
    if (!done[i] || std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
    synced.push_back(dir);
    sync_directory(dir);
  }
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return refuse("the record " + record + " cannot be removed: " + system_reason(errno) +
                  (kind != RecordBytes::WHOLE ? ""
                   : ready                    ? " (the switch it records is finished)"
                                              : " (the switch it records is undone)"));
  sync_directory(directory_of(record));
  s.outcome = ready ? Outcome::FINISHED : Outcome::UNDONE;
  return s;
}

RecordFor record_for(const std::string& record, const std::string& path, FileWaits waits) {
  Descriptor fd(-1);
  struct stat st {};
  const int err = open_record(record, waits, fd, st);
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ENOTSUP) return RecordFor::NONE;
  RecordBytes kind = RecordBytes::NOT_WHOLE;
  std::vector<SwitchEntry> entries;
  bool ready = false;
  if (err != 0 || read_open_record(fd.get(), record, kind, entries, ready) != 0) return RecordFor::ANOTHER_USERS;
  bool names = kind == RecordBytes::NOT_WHOLE;
  const FileIdentity wanted = identity_of(path);
  for (const SwitchEntry& e : entries) names = names || identity_of(e.target) == wanted;
  if (!names) return RecordFor::NONE;
  return st.st_uid == ::geteuid() ? RecordFor::TO_SETTLE : RecordFor::ANOTHER_USERS;
}

}  // namespace tamrel

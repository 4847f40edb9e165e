#include "engine/io/switch_record.h"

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
#include <map>
#include <system_error>

#include "engine/io/descriptor.h"
#include "engine/io/read_file.h"
#include "engine/io/save_steps.h"

namespace tamrel {

namespace {

using namespace save_steps;

// The record's first line: a file at the record's name that starts
// otherwise is someone else's, and is never removed.
constexpr char kMagic[] = "tamrel switch record 1\n";
constexpr std::size_t kMagicBytes = sizeof kMagic - 1;

// A record is a few lines per file; anything this long is no record.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// The characters of a temporary name (save_steps::temporary_name): eight of
// these, nothing that could lead out of the target's directory.
constexpr std::size_t kTemporaryChars = 8;
constexpr char kTemporaryAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// How many times a switch settles a record at its name before it gives up:
// each turn is another process's whole switch ending, so a record still
// there after this many was not removed by its settling (and no
// refusal said why).
constexpr int kMaxCreateTurns = 100;

// ------------------------------------------------------------ the bytes

void append_netstring(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

std::string hex(std::uint64_t x) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, x);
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
  bool number(std::uint64_t& v, int base = 10) {
    std::size_t end = at_;
    v = 0;
    while (end < s_.size()) {
      const char c = s_[end];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (d < 0) break;
      if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      ++end;
    }
    if (end == at_) return false;
    at_ = end;
    return true;
  }
  bool one_of(const char* choices, char& got) {
    if (at_ >= s_.size() || std::strchr(choices, s_[at_]) == nullptr || s_[at_] == '\0') return false;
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

// ------------------------------------------------------------ locking

// Whether fd is still the file at path (nobody removed or replaced it).
bool still_named(int fd, const std::string& path) {
  struct stat mine {}, there {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

// Takes fd's lock, tried again in pauses while another process holds it
// (nothing to poll: the other process's switch is the wait). Returns 0, or
// ECANCELED when waits gave up.
int lock_waiting(int fd, FileWaits waits) {
  RetryPauses pauses(waits);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    int err = errno;
    if (err == EWOULDBLOCK) {
      if (pauses.pause() != 0) return ECANCELED;
      continue;
    }
    if (!retry_after(err, waits)) return err;
  }
}

// open_locked's answer for a record another user owns (no errno is negative).
constexpr int kAnotherUsers = -1;

// Opens and locks the record at path for settling. Returns 0 with fd set,
// ENOENT when there is none, ECANCELED when waits gave up, EFTYPE-like
// ENOTSUP when the name holds no regular file, kAnotherUsers (before any
// wait) when its owner is not this process's effective user, or why it
// could not be opened.
int open_locked(const std::string& path, FileWaits waits, Descriptor& out) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP) return ENOTSUP;  // a link at the record's name: not ours
      if (retry_after(err, waits)) continue;
      return err;
    }
    Descriptor d(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ENOTSUP;
    if (st.st_uid != ::geteuid()) return kAnotherUsers;
    const int err = lock_waiting(fd, waits);
    if (err != 0) return err;
    if (!still_named(fd, path)) continue;  // its switch ended and removed it meanwhile
    out.reset(d.release());
    return 0;
  }
}

// The whole of a record open at fd. Returns 0, or why it cannot be read
// (EFBIG past limit bytes: no record is that long).
int read_all(int fd, std::string& bytes, std::size_t limit) {
  bytes.clear();
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return EFBIG;
  }
}

// ------------------------------------------------------------ settling

// Whether the target of e is no longer the file it was before the switch:
// its rename has happened.
bool renamed(const SwitchEntry& e) {
  struct stat st {};
  if (::lstat(e.target.c_str(), &st) != 0) return false;
  return !e.had_old || static_cast<std::uint64_t>(st.st_dev) != e.old_dev ||
         static_cast<std::uint64_t>(st.st_ino) != e.old_ino;
}

// Whether e's temporary file holds all of its new bytes: a regular file
// (never a link: the switch made it) of their size and digest.
bool whole(const SwitchEntry& e, FileWaits waits) {
  struct stat st {};
  if (::lstat(e.temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != e.size)
    return false;
  const FileBytes file = read_file(e.temporary, static_cast<std::size_t>(e.size), waits);
  return file.read() && file.bytes.size() == e.size && digest(file.bytes) == e.digest;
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
    if (entries[i].renamed_over) (done[i] ? newer : older).push_back(entries[i].target);
  return "a switch of files was cut short (its record is " + record + "): " + joined(newer) +
         (newer.size() == 1 ? " holds" : " hold") + " the newer set and " + joined(older) + " the older, and " + why +
         "; remove the record to keep the files as they are";
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::string system_reason(int err) { return std::generic_category().message(err); }

}  // namespace

// ------------------------------------------------------------ bytes

namespace {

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

// Whether chars are the characters of a temporary name.
bool temporary_chars(const std::string& chars) {
  return chars.size() == kTemporaryChars &&
         chars.find_first_not_of(kTemporaryAlphabet) == std::string::npos;
}

// A temporary file is kept by its characters and its form, beside its
// target ("<target>.<8>.tmp", or ".<8>.tmp" in its directory): the only
// names a switch gives (save_steps::temporary_name). Returns 0, or EINVAL
// for any other name.
int append_temporary(std::string& out, const std::string& temporary, const std::string& target) {
  const std::size_t tmp_end = 4;  // ".tmp"
  if (temporary.size() <= kTemporaryChars + tmp_end) return EINVAL;
  const std::string chars = temporary.substr(temporary.size() - tmp_end - kTemporaryChars, kTemporaryChars);
  if (!temporary_chars(chars)) return EINVAL;
  for (const bool short_form : {false, true}) {
    if (temporary != temporary_name_of(target, chars, short_form)) continue;
    out += short_form ? 's' : 'l';
    append_netstring(out, chars);
    return 0;
  }
  return EINVAL;
}

}  // namespace

int record_image(const std::vector<SwitchEntry>& entries, const std::string& record, std::string& image) {
  std::string out = kMagic;
  out += std::to_string(entries.size()) + "\n";
  for (const SwitchEntry& e : entries) {
    out += "e " + std::to_string(e.group) + " " + (e.required ? "1" : "0") + " " + (e.renamed_over ? "1" : "0") + " " +
           std::to_string(e.size) + " " + hex(e.digest) + " " + (e.had_old ? "1" : "0") + " " +
           std::to_string(e.old_dev) + " " + std::to_string(e.old_ino) + " ";
    if (const int err = append_target(out, e.target, record); err != 0) return err;
    out += ' ';
    if (const int err = append_temporary(out, e.temporary, e.target); err != 0) return err;
    out += '\n';
  }
  out += "end " + hex(save_steps::digest(out)) + "\n";
  image = std::move(out);
  return 0;
}

RecordBytes read_record(const std::string& bytes, const std::string& record, std::vector<SwitchEntry>& entries) {
  entries.clear();
  // Made but not yet written, or cut short within its first line.
  if (bytes.size() < kMagicBytes) return std::string(kMagic).compare(0, bytes.size(), bytes) == 0
                                          ? RecordBytes::CUT_SHORT
                                          : RecordBytes::FOREIGN;
  if (bytes.compare(0, kMagicBytes, kMagic) != 0) return RecordBytes::FOREIGN;
  Cursor c(bytes);
  bool strange = false;  // a name no switch gives, in a record otherwise whole
  std::uint64_t n = 0;
  if (!c.literal(kMagic) || !c.number(n) || !c.literal("\n") || n > bytes.size()) return RecordBytes::CUT_SHORT;
  for (std::uint64_t i = 0; i < n; ++i) {
    SwitchEntry e;
    std::uint64_t group = 0, required = 0, over = 0, had_old = 0;
    std::string target, chars;
    char target_form = 0, temporary_form = 0;
    if (!c.literal("e ") || !c.number(group) || group > 1000 || !c.literal(" ") || !c.number(required) ||
        !c.literal(" ") || !c.number(over) || !c.literal(" ") || !c.number(e.size) || !c.literal(" ") ||
        !c.number(e.digest, 16) || !c.literal(" ") || !c.number(had_old) || !c.literal(" ") ||
        !c.number(e.old_dev) || !c.literal(" ") || !c.number(e.old_ino) || !c.literal(" ") ||
        !c.one_of("ra", target_form) || !c.netstring(target) || !c.literal(" ") ||
        !c.one_of("lsp", temporary_form) || !c.netstring(chars) || !c.literal("\n"))
      return RecordBytes::CUT_SHORT;
    // Only names a switch gives: a name in the record's directory, a whole
    // path, and a temporary file of the target's beside it (never a path of
    // its own, 'p', which no switch writes).
    if (temporary_form == 'p' || target.find('\0') != std::string::npos ||
        (target_form == 'r' ? target.find('/') != std::string::npos || target.empty() || target == "." || target == ".."
                            : target.empty() || target[0] != '/') ||
        !temporary_chars(chars))
      strange = true;
    e.target = target_form == 'r' ? directory_part(record) + target : target;
    e.temporary = temporary_name_of(e.target, chars, temporary_form == 's');
    e.group = static_cast<int>(group);
    e.required = required != 0;
    e.renamed_over = over != 0;
    e.had_old = had_old != 0;
    entries.push_back(std::move(e));
  }
  const std::size_t body = c.at();
  std::uint64_t sum = 0;
  if (!c.literal("end ") || !c.number(sum, 16) || !c.literal("\n") ||
      sum != save_steps::digest(std::string_view(bytes.data(), body))) {
    entries.clear();
    return RecordBytes::CUT_SHORT;
  }
  if (strange) {
    entries.clear();
    return RecordBytes::STRANGE_NAMES;
  }
  return RecordBytes::WHOLE;
}

// ------------------------------------------------------------ the held record

int HeldRecord::create(const std::string& path, FileWaits waits, std::string* refusal) {
  // Other processes of the same names come and go: each turn either makes
  // the record or settles the one there, so the turns are few. Settling
  // refuses a record it cannot remove; should one stay all the same, the
  // pauses between turns ask waits, and kMaxCreateTurns ends them.
  RetryPauses pauses(waits);
  for (int turn = 0;; ++turn) {
    if (turn > 0 && pauses.pause() != 0) return ECANCELED;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      Descriptor d(fd);
      // Another process that opened it in between would settle it as a
      // record cut short, and remove it: then make it again.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd, path)) continue;
      fd_.reset(d.release());
      path_ = path;
      waits_ = waits;
      named_durably_ = false;
      return 0;
    }
    int err = errno;
    if (err != EEXIST) {
      if (retry_after(err, waits)) continue;
      return err;
    }
    const Settlement s = settle_pending_switch(path, waits);
    if (s.outcome == Settlement::Outcome::REFUSED || turn + 1 == kMaxCreateTurns) {
      if (refusal != nullptr)
        *refusal = s.outcome == Settlement::Outcome::REFUSED
                       ? s.reason
                       : "the record " + path + " is still there after it was settled " +
                             std::to_string(kMaxCreateTurns) + " times";
      return EEXIST;
    }
  }
}

int HeldRecord::write(const std::vector<SwitchEntry>& entries) {
  std::string image;
  if (const int err = record_image(entries, path_, image); err != 0) return err;
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return errno;
  if (const int err = write_all(fd_.get(), image, waits_); err != 0) return err;
  // A record that shrinks keeps bytes past its end until here; a reader
  // stops at its end line.
  if (::ftruncate(fd_.get(), static_cast<off_t>(image.size())) != 0) return errno;
  // Its bytes and size are all a reader needs; its name is made durable by
  // the directory's sync, once.
  if (::fdatasync(fd_.get()) != 0) return errno;
  if (!named_durably_) {
    const int err = sync_directory(directory_of(path_));
    if (err != 0) return err;
    named_durably_ = true;
  }
  return 0;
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

Settlement settle_pending_switch(const std::string& record, FileWaits waits) {
  using Outcome = Settlement::Outcome;
  Settlement s;
  const auto refuse = [&](std::string reason) {
    s.outcome = Outcome::REFUSED;
    s.reason = std::move(reason);
    return s;
  };
  Descriptor fd(-1);
  const int err = open_locked(record, waits, fd);
  // No such name (nor a directory on its way; nor a name that long): no
  // record. A record there that cannot be read (its permissions, a
  // directory that may not be searched) is one this run cannot settle.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return s;
  if (err == ECANCELED) return refuse("the wait for another process's switch recorded in " + record + " was given up");
  if (err == ENOTSUP) return refuse(record + " is not the record of a switch, and a switch needs its name");
  // Settling renames and removes the files a record names: only on the
  // word of the run's own user.
  if (err == kAnotherUsers)
    return refuse("the record " + record +
                  " belongs to another user, and a run settles only records its own user made");
  if (err != 0) return refuse("the record " + record + " cannot be read: " + system_reason(err));

  std::string bytes;
  std::vector<SwitchEntry> entries;
  if (const int read_err = read_all(fd.get(), bytes, kMaxRecordBytes); read_err != 0)
    return refuse("the record " + record + " cannot be read: " + system_reason(read_err));
  const RecordBytes kind = read_record(bytes, record, entries);
  if (kind == RecordBytes::FOREIGN)
    return refuse(record + " is not the record of a switch, and a switch needs its name");
  if (kind == RecordBytes::STRANGE_NAMES)
    return refuse("the record " + record + " names files that no switch makes, so it is left as it is");
  // The record goes last: one left in place would be settled again by
  // every start, so a record that cannot be removed is refused.
  const std::string record_dir = directory_of(record);
  const auto drop_record = [&]() -> int {
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return errno;
    sync_directory(record_dir);
    return 0;
  };
  const auto record_stays = [&](int drop_err, const std::string& done) {
    return refuse("the record " + record + " cannot be removed: " + system_reason(drop_err) + done);
  };
  if (kind == RecordBytes::CUT_SHORT) {
    // Written before any temporary file was made: nothing to undo.
    if (const int drop_err = drop_record(); drop_err != 0) return record_stays(drop_err, "");
    s.outcome = Outcome::UNDONE;
    return s;
  }

  // 1. Where each file is: renamed already, or its new bytes whole beside it.
  const std::size_t n = entries.size();
  std::vector<bool> done(n, false), ready(n, false);
  bool any_done = false, all_ready = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!entries[i].renamed_over) continue;
    done[i] = renamed(entries[i]);
    ready[i] = !done[i] && whole(entries[i], waits);
    any_done = any_done || done[i];
    all_ready = all_ready && (done[i] || ready[i]);
  }

  // 2. What each group does: with no rename made, the whole switch goes
  // on if every new file is whole, else none of it; once renames began,
  // a group goes on if it can, a group none of whose files was renamed is
  // left out, and a group cut in two that cannot go on is refused.
  enum class Act { FINISH, UNDO };
  std::map<int, Act> act;
  for (std::size_t i = 0; i < n; ++i)
    if (entries[i].renamed_over) act[entries[i].group] = Act::FINISH;
  if (!any_done) {
    for (auto& [group, a] : act) a = all_ready ? Act::FINISH : Act::UNDO;
  } else {
    for (auto& [group, a] : act) {
      bool group_ready = true, group_done = false;
      std::size_t missing = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (!entries[i].renamed_over || entries[i].group != group) continue;
        group_done = group_done || done[i];
        if (!done[i] && !ready[i]) {
          group_ready = false;
          if (missing == n) missing = i;
        }
      }
      if (group_ready) continue;
      if (!group_done) {
        a = Act::UNDO;
        continue;
      }
      return refuse(mixed_reason(record, entries, done,
                                 "the newer file of " + entries[missing].target + " (" + entries[missing].temporary +
                                     ") is missing or incomplete"));
    }
  }

  // 3. The renames, in the record's order, each new file synced first.
  std::vector<std::string> synced;
  for (std::size_t i = 0; i < n; ++i) {
    const SwitchEntry& e = entries[i];
    if (!e.renamed_over || done[i] || act[e.group] != Act::FINISH) continue;
    int rename_err = sync_file(e.temporary);
    if (rename_err == 0 && ::rename(e.temporary.c_str(), e.target.c_str()) != 0) rename_err = errno;
    if (rename_err == 0) {
      done[i] = any_done = true;
      continue;
    }
    // Refused: a switch with no rename made yet is undone whole, a group
    // that may be left out is, and anything else is files of two sets.
    bool group_done = false;
    for (std::size_t j = 0; j < n; ++j) group_done = group_done || (entries[j].group == e.group && done[j]);
    if (!any_done) {
      for (auto& [group, a] : act) a = Act::UNDO;
      break;
    }
    if (!e.required && !group_done) {
      act[e.group] = Act::UNDO;
      continue;
    }
    return refuse(mixed_reason(record, entries, done,
                               "the newer file of " + e.target + " (" + e.temporary +
                                   ") cannot be renamed over it: " + system_reason(rename_err)));
  }

  // 4. What is left of the switch's own files goes; the renames are made
  // durable; then the record goes.
  for (std::size_t i = 0; i < n; ++i) {
    const SwitchEntry& e = entries[i];
    if (!e.renamed_over || (!done[i] && act[e.group] == Act::UNDO)) remove_file(e.temporary);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!done[i]) continue;
    const std::string dir = directory_of(entries[i].target);
    if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
    synced.push_back(dir);
    sync_directory(dir);
  }
  if (const int drop_err = drop_record(); drop_err != 0)
    return record_stays(drop_err, any_done ? " (the switch it records is finished)" : " (the switch it records is undone)");
  s.outcome = any_done ? Outcome::FINISHED : Outcome::UNDONE;
  return s;
}

bool record_names(const std::string& record, const std::string& path) {
  const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const Descriptor d(fd);
  struct stat st {};
  std::string bytes;
  std::vector<SwitchEntry> entries;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || read_all(fd, bytes, kMaxRecordBytes) != 0) return false;
  const RecordBytes kind = read_record(bytes, record, entries);
  // A record cut short was made before any file of its switch: it names
  // nothing any more, and settling it only removes it.
  if (kind == RecordBytes::CUT_SHORT) return true;
  if (kind != RecordBytes::WHOLE) return false;
  const FileIdentity wanted = identity_of(path);
  for (const SwitchEntry& e : entries)
    if (identity_of(e.target) == wanted) return true;
  return false;
}

}  // namespace tamrel

#include "engine/io/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "engine/io/descriptor.h"
#include "engine/io/paths.h"
#include "engine/io/save_steps.h"
#include "engine/io/switch_record.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;
using namespace save_steps;
using Route = SaveTarget::Route;
using Step = SaveFailure::Step;

// Names already taken are skipped; this many in a row means something else
// is wrong.
constexpr int kNameAttempts = 64;

SaveFailure failure(Step step, int error, std::size_t file, std::string directory = {}) {
  return {step, error, file, std::move(directory)};
}

// The failure of a path that names no file a save may write.
SaveFailure no_file(const SaveTarget& t, std::size_t file) {
  SaveFailure f = failure(t.error == EISDIR || t.error == ENOENT ? Step::NO_FILE : Step::LOOKUP, t.error, file);
  f.words = t.link;
  return f;
}

SaveFailure record_failure(int error, std::string refusal, const std::string& record) {
  SaveFailure f = failure(Step::RECORD, error, 0, record);
  f.words = std::move(refusal);
  return f;
}

// The refusal of a rename over t, as the failure of file.
SaveFailure rename_refused(const SaveTarget& t, std::size_t file) {
  SaveFailure f = rename_refusal(t);
  f.file = file;
  return f;
}

// When the save's own file cannot be made beside t (err): a directory that
// refuses new files may still hold a file that may be written, which is
// then written in place where in_place allows it (a failure whose step is
// NONE). Anything else fails the save.
SaveFailure not_created(const SaveTarget& t, int err, std::size_t file, InPlace in_place) {
  if (!t.exists || (err != EACCES && err != EPERM)) return failure(Step::CREATE, err, file, directory_of(t.file));
  if (in_place == InPlace::NEVER_A_REGULAR_FILE) return failure(Step::KEPT_WHOLE, err, file, directory_of(t.file));
  return {};
}

// The save's own temporary file: closed, and removed unless it was renamed
// over the target or kept for the next run (a switch cut in two), however
// the save ends (an exception from waits included).
class OwnFile {
 public:
  OwnFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OwnFile() {
    if (!done_) ::unlink(path_.c_str());  // the descriptor closes after
  }
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  int fd() const { return fd_.get(); }
  bool close() { return fd_.close(); }
  bool rename_over(const std::string& target) {
    done_ = ::rename(path_.c_str(), target.c_str()) == 0;
    return done_;
  }
  void keep() { done_ = true; }

 private:
  Descriptor fd_;
  std::string path_;
  bool done_ = false;
};

// Creates the temporary file named tmp beside target, or, where no record
// names it (retry), another name when that one is taken. Returns the
// descriptor, or -1 with the reason in err. EINTR asks waits.
int create_own_file(const std::string& target, mode_t mode, std::string& tmp, bool short_form, bool retry, int& err,
                    FileWaits waits) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int fd = create_exclusively(tmp, mode, err, waits);
    if (fd >= 0 || err != EEXIST || !retry) return fd;
    tmp = temporary_name(target, short_form);
  }
  return -1;
}

// The record of a switch of entries: a record at its name that does not
// read whole is judged by the temporary files of the caller's files and of
// the entries' targets.
SwitchRecord judged_by(SwitchRecord record, const std::vector<SwitchEntry>& entries) {
  for (const SwitchEntry& e : entries) record.files.push_back(e.target);
  return record;
}

// One switch (or a single save) of files in progress.
class Switch {
 public:
  Switch(const std::vector<SwitchFile>& files, FileWaits waits, const SwitchRecord& record)
      : files_(files), waits_(waits), record_(record), items_(files.size()) {}
  // An exception from waits (a signal handler's) leaves before the
  // renames: the switch's own files go, and then its record, as for a
  // failure there.
  ~Switch() {
    if (!record_held_.held() || keep_record_) return;
    for (Item& it : items_) it.own.reset();
    record_held_.remove();
  }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  SwitchOutcome run() {
    const std::size_t n = files_.size();
    int groups = 1;
    for (const SwitchFile& f : files_) {
      require_plain_path(f.path);
      groups = std::max(groups, f.group + 1);
    }
    out_.left_out.resize(static_cast<std::size_t>(groups));

    // 1. What each path names, and what its rename will meet: nothing
    // to write into, or a rename the system would refuse, fails the file's
    // group before anything is created.
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      it.t = save_target(files_[i].path);
      if (it.t.route == Route::NONE) {
        if (fail(i, no_file(it.t, i))) return out_;
        continue;
      }
      if (it.t.route == Route::REPLACE && fail(i, rename_refused(it.t, i))) return out_;
    }

    // 2. The record, naming every temporary file before it is made.
    std::vector<SwitchEntry> planned;
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      if (!live(i) || it.t.route != Route::REPLACE) continue;
      it.short_form = short_form_needed(it.t.file);
      it.tmp = temporary_name(it.t.file, it.short_form);
      it.entry = planned.size();
      planned.push_back({it.t.file, it.tmp, it.t.exists, static_cast<std::uint64_t>(it.t.old.st_dev),
                         static_cast<std::uint64_t>(it.t.old.st_ino)});
    }
    if (!record_.path.empty() && !planned.empty()) {
      std::string refusal;
      if (const int err = record_held_.create(judged_by(record_, planned), planned, waits_, &refusal); err != 0)
        return abandon(record_failure(err, refusal, record_.path));
    }

    // 3. Each file to replace: the save's own file beside the target (never
    // more open than the old file while it is written: open applies the
    // umask), written, given mode and owner, synced (last, so that it
    // covers the owner and mode too) and closed.
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      if (!live(i) || it.t.route != Route::REPLACE) continue;
      int err = 0;
      const int fd = create_own_file(it.t.file, it.t.exists ? (it.t.old.st_mode & 07777) : 0666, it.tmp,
                                     it.short_form, !record_held_.held(), err, waits_);
      if (fd < 0) {
        const SaveFailure refused = not_created(it.t, err, i, files_[i].in_place);
        if (refused) {
          if (fail(i, refused)) return out_;
          continue;
        }
        it.t.route = Route::IN_PLACE;
        continue;
      }
      it.own = std::make_unique<OwnFile>(fd, it.tmp);
      err = write_all(fd, files_[i].bytes, waits_);
      if (err == 0 && it.t.exists && !keep_owner_and_mode(fd, it.t.old)) err = errno;
      if (err == 0 && ::fsync(fd) != 0) err = errno;
      if (!it.own->close() && err == 0) err = errno;
      if (err != 0 && fail(i, failure(Step::WRITE, err, i))) return out_;
    }

    // 4. What cannot be replaced is written in place, still before any
    // rename: a failure there leaves every replaced file as it was.
    for (std::size_t i = 0; i < n; ++i) {
      if (!live(i) || items_[i].t.route != Route::IN_PLACE) continue;
      const int err = write_in_place(items_[i].t, files_[i].bytes, waits_);
      if (err != 0 && fail(i, failure(Step::WRITE, err, i))) return out_;
    }

    // 5. Every file complete: what the renames will meet is looked at again
    // (an attribute set since step 1), the record marked ready (the files
    // that will not be renamed marked left out), then the renames, in
    // order: a rename refused after others were made is left to the record.
    for (std::size_t i = 0; i < n; ++i)
      if (live(i) && items_[i].own && fail(i, rename_refused(items_[i].t, i))) return out_;
    if (record_held_.held()) {
      std::vector<bool> left_out(planned.size(), true);
      for (const Item& it : items_)
        if (it.own) left_out[it.entry] = false;
      if (const int err = record_held_.ready(left_out); err != 0) return abandon(record_failure(err, {}, record_.path));
    }
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      if (!live(i) || !it.own) continue;
      if (it.own->rename_over(it.t.file)) {
        it.renamed = true;
        continue;
      }
      if (rename_failed(i, errno)) return out_;
    }

    // 6. Each directory synced once, so that the renames outlive a power
    // loss; then the record goes.
    std::vector<std::string> synced;
    for (std::size_t i = 0; i < n; ++i) {
      if (!items_[i].renamed) continue;
      const std::string dir = directory_of(items_[i].t.file);
      if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
      synced.push_back(dir);
      const int err = sync_directory(dir);
      if (err != 0) note(i, failure(Step::SYNC_DIRECTORY, err, i));
    }
    record_held_.remove();
    return out_;
  }

 private:
  struct Item {
    SaveTarget t;
    std::string tmp;  // the temporary file's name, once planned
    bool short_form = false;
    std::size_t entry = 0;  // its entry in the record
    std::unique_ptr<OwnFile> own;
    bool left_out = false;
    bool renamed = false;
  };

  int group(std::size_t i) const { return files_[i].group; }
  bool live(std::size_t i) const { return !items_[i].left_out; }

  // Records f against file i's group (the first failure of each stays).
  void note(std::size_t i, const SaveFailure& f) {
    SaveFailure& slot = group(i) == 0 ? out_.failure : out_.left_out[static_cast<std::size_t>(group(i))];
    if (!slot) slot = f;
  }

  // The switch fails before any rename: its own files go, then the record.
  SwitchOutcome abandon(const SaveFailure& f) {
    if (!out_.failure) out_.failure = f;
    for (Item& it : items_) it.own.reset();
    record_held_.remove();
    return out_;
  }

  // File i failed (f; no failure: nothing to do, false) before its group's
  // first rename: group 0 fails the switch (true); another group is left
  // out (its own files removed; the record marks it when ready) and the
  // rest goes on (false).
  bool fail(std::size_t i, const SaveFailure& f) {
    if (!f) return false;
    if (group(i) == 0) {
      abandon(f);
      return true;
    }
    note(i, f);
    for (std::size_t j = 0; j < items_.size(); ++j)
      if (group(j) == group(i)) {
        items_[j].left_out = true;
        items_[j].own.reset();
      }
    return false;
  }

  // The rename of file i failed. Before any rename of the switch it fails
  // as before the renames, its record planned again first (a process ended
  // meanwhile leaves a switch to undo). Otherwise the targets hold files of
  // two saves: the ready record stays with the remaining temporary files
  // for the next run to finish the switch (mixed). The switch stops (true).
  bool rename_failed(std::size_t i, int err) {
    SaveFailure f = failure(Step::RENAME, err, i);
    const bool any = std::any_of(items_.begin(), items_.end(), [](const Item& it) { return it.renamed; });
    if (!any && (!record_held_.held() || record_held_.planned_again() == 0)) {
      abandon(f);
      return true;
    }
    f.mixed = any && record_held_.held();
    if (!out_.failure) out_.failure = f;
    if (record_held_.held()) {
      keep_record_ = true;
      for (Item& it : items_)
        if (it.own) it.own->keep();
    }
    return true;
  }

  const std::vector<SwitchFile>& files_;
  const FileWaits waits_;
  const SwitchRecord& record_;
  std::vector<Item> items_;
  HeldRecord record_held_;
  bool keep_record_ = false;  // a switch cut in two: the record stays for the next run
  SwitchOutcome out_;
};

}  // namespace

std::string SaveFailure::reason() const {
  const std::string why = std::generic_category().message(error);
  switch (step) {
    case Step::NONE: return {};
    case Step::NO_FILE: return error == EISDIR ? "it is a directory" : "the path is empty";
    case Step::LOOKUP: return words.empty() ? "it cannot be looked up: " + why : words;
    case Step::CREATE: return "a new file cannot be created in " + directory + ": " + why;
    case Step::NAME: return "its name cannot be made there: " + why;
    case Step::KEPT_WHOLE:
      return "its directory " + directory + " refuses new files, so the file could only be written in place";
    case Step::RENAME_REFUSED:
      switch (refusal) {
        case Refusal::DIRECTORY_IMMUTABLE:
          return "its directory " + directory + " is immutable, so no file in it can be replaced";
        case Refusal::DIRECTORY_APPEND_ONLY:
          return "its directory " + directory + " is append-only, so no file in it can be replaced";
        case Refusal::MOUNT_POINT: return "it is a mount point, which a rename cannot replace";
        case Refusal::IMMUTABLE: return "it is immutable, so a rename cannot replace it";
        case Refusal::APPEND_ONLY: return "it is append-only, so a rename cannot replace it";
        case Refusal::STICKY:
          return "it belongs to another user in " + directory +
                 ", a directory with the sticky bit, where only its owner may replace it";
        case Refusal::NONE: break;
      }
      return why;
    case Step::RECORD:
      // The system's reason, as for the files themselves: the record is
      // part of the save.
      return words.empty() ? why : words;
    case Step::RENAME:
      return mixed ? why + "; the files renamed before it hold the new set and the rest the old, until the next run "
                           "on these files finishes the switch"
                   : why;
    case Step::WRITE:
    case Step::SYNC_DIRECTORY: return why;
  }
  return why;
}

SwitchOutcome switch_files(const SwitchRecord& record, const std::vector<SwitchFile>& files, FileWaits waits) {
  require_plain_path(record.path);
  return Switch(files, waits, record).run();
}

SaveFailure save_file(const std::string& path, std::string_view bytes, FileWaits waits, InPlace in_place) {
  return Switch({{path, bytes, 0, in_place}}, waits, SwitchRecord{}).run().failure;
}

bool replace_file(const std::string& path, const std::string& bytes, FileWaits waits) {
  return !save_file(path, bytes, waits);
}

bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, FileWaits waits) {
  require_plain_path(path);
  if (save_target(path).route == Route::NONE) return false;
  std::ostringstream out;
  if (!write(out) || !out) return false;
  return replace_file(path, out.str(), waits);
}

SaveFailure probe_saves(const std::vector<std::string>& paths, InPlace in_place, const SwitchRecord& record,
                        FileWaits waits) {
  const std::size_t n = paths.size();
  for (const std::string& p : paths) require_plain_path(p);
  require_plain_path(record.path);

  // 1. What each path names and what its rename will meet, before anything
  // is made (an append-only directory would keep the probe's own file).
  std::vector<SaveTarget> targets(n);
  for (std::size_t i = 0; i < n; ++i) {
    targets[i] = save_target(paths[i]);
    if (targets[i].route == Route::NONE) return no_file(targets[i], i);
    if (targets[i].route != Route::REPLACE) continue;
    if (const SaveFailure refused = rename_refused(targets[i], i)) return refused;
  }

  // 2. The record (planned, and never made ready: settling it only removes
  // the probe's files) names each temporary file before it is made. A probe
  // never waits (nothing here opens a pipe), so a signal only retries.
  std::vector<std::string> tmp(n);
  std::vector<bool> short_form(n, false);
  std::vector<SwitchEntry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    if (targets[i].route != Route::REPLACE) continue;
    short_form[i] = short_form_needed(targets[i].file);
    tmp[i] = temporary_name(targets[i].file, short_form[i]);
    entries.push_back({targets[i].file, tmp[i], targets[i].exists, static_cast<std::uint64_t>(targets[i].old.st_dev),
                       static_cast<std::uint64_t>(targets[i].old.st_ino)});
  }
  HeldRecord held;
  struct Removed {
    HeldRecord& record;
    ~Removed() { record.remove(); }
  } removed{held};
  // A record that cannot be made is reported after the files' own probes:
  // a directory that refuses new files refuses them first, in their words.
  // One with no room (a file-size limit, a full disk, a quota) is the
  // save's to meet, as the files' own bytes are: the probe goes on
  // without it.
  SaveFailure record_failed;
  if (!record.path.empty() && !entries.empty()) {
    std::string refusal;
    const int err = held.create(judged_by(record, entries), entries, waits, &refusal);
    if (err != 0 && err != EFBIG && err != ENOSPC && err != EDQUOT)
      record_failed = record_failure(err, refusal, record.path);
  }

  // 3. The save's own file, made and removed as a save that fails would.
  for (std::size_t i = 0; i < n; ++i) {
    const SaveTarget& t = targets[i];
    if (t.route != Route::REPLACE) continue;
    int err = 0;
    const int fd = create_own_file(t.file, 0600, tmp[i], short_form[i], !held.held(), err, wait_without_limit);
    if (fd < 0) {
      const SaveFailure refused = not_created(t, err, i, in_place);
      if (refused) return refused;
      continue;
    }
    ::close(fd);
    ::unlink(tmp[i].c_str());
    // A new name whose temporary file takes the short form: whether the
    // rename could make it, from the directory's limit (making the name
    // would leave an empty file at it if the process ended in between).
    if (!t.exists && short_form[i]) {
      const long name_max = ::pathconf(directory_of(t.file).c_str(), _PC_NAME_MAX);
      if (name_max > 0 && fs::path(t.file).filename().string().size() > static_cast<std::size_t>(name_max))
        return failure(Step::NAME, ENAMETOOLONG, i);
    }
  }
  return record_failed;
}

SaveFailure probe_save(const std::string& path, InPlace in_place) {
  return probe_saves({path}, in_place, SwitchRecord{}, wait_without_limit);  // no record: nothing to wait for
}

}  // namespace tamrel

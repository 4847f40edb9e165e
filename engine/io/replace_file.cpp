#include "engine/io/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/io/descriptor.h"
#include "engine/io/paths.h"
#include "engine/io/save_steps.h"
#include "engine/io/switch_record.h"

namespace tamrel {

namespace {

using namespace save_steps;
using Route = SaveTarget::Route;
using Step = SaveFailure::Step;

// Names taken are skipped; this many in a row means something else is wrong.
constexpr int kNameAttempts = 64;

SaveFailure failure(Step step, int error, std::size_t file, std::string directory = {}) {
  return {step, error, file, std::move(directory)};
}

// What stops a save to t before anything is made: nothing to write into,
// or a rename the system would refuse.
SaveFailure refused(const SaveTarget& t, std::size_t file) {
  SaveFailure f = unsavable(t);
  if (!f && t.route == Route::REPLACE) f = rename_refusal(t);
  f.file = file;
  return f;
}

SaveFailure record_failure(int error, std::string refusal, const std::string& record) {
  SaveFailure f = failure(Step::RECORD, error, 0, record);
  f.words = std::move(refusal);
  return f;
}

// When the save's own file cannot be made beside t (err): a directory that
// refuses new files may hold a file that may be written, in place where
// in_place allows it (no failure). Anything else fails the save.
SaveFailure not_created(const SaveTarget& t, int err, std::size_t file, InPlace in_place) {
  if (!t.exists || (err != EACCES && err != EPERM)) return failure(Step::CREATE, err, file, directory_of(t.file));
  if (in_place == InPlace::NEVER_A_REGULAR_FILE) return failure(Step::KEPT_WHOLE, err, file, directory_of(t.file));
  return {};
}

// Creates the temporary file tmp beside t's target, or, where no record
// names it (retry), another name when that one is taken. Returns the
// descriptor, or -1 with err. EINTR asks waits.
int create_own_file(const SaveTarget& t, mode_t mode, std::string& tmp, bool short_form, bool retry, int& err,
                    FileWaits waits) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int fd = create_exclusively(t.dir.get(), tmp, mode, err, waits);
    if (fd >= 0 || err != EEXIST || !retry) return fd;
    tmp = temporary_name(t.name, short_form);
  }
  return -1;
}

// A switch (or a single save) in progress, or its probe: the same steps up
// to the temporary files, made and removed as a save that fails would.
class Switch {
 public:
  Switch(const std::vector<SwitchFile>& files, FileWaits waits, const SwitchRecord& record, bool probe = false)
      : files_(files), waits_(waits), record_(record), probe_(probe), items_(files.size()) {}
  // Whatever leaves before the record is ready (an exception from waits)
  // takes the switch's own files, then its record, as a failure does; once
  // it is ready, both stay for the next start to finish.
  ~Switch() {
    for (Item& it : items_) it.own = it.own && !ready_;
    if (record_held_.held() && !ready_) abandon({});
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

    // 1. Each path walked once, to the directory it ends in, and refused
    // there before anything is created.
    for (std::size_t i = 0; i < n; ++i) {
      items_[i].t = save_target(files_[i].path);
      if (fail(i, refused(items_[i].t, i))) return out_;
    }

    // 2. The record, naming every temporary file before it is made.
    std::vector<SwitchEntry> planned;
    for (Item& it : items_) {
      if (it.left_out || it.t.route != Route::REPLACE) continue;
      it.short_form = short_form_needed(it.t.dir.get(), it.t.name);
      it.tmp = temporary_name(it.t.name, it.short_form);
      it.entry = planned.size();
      planned.push_back({it.t.file, directory_part(it.t.file) + it.tmp, it.t.exists,
                         static_cast<std::uint64_t>(it.t.old.st_dev), static_cast<std::uint64_t>(it.t.old.st_ino),
                         false, it.t.dir.get()});
    }
    // A probe reports a record it cannot make after the files' own probes
    // (their words first), and leaves one with no room (a full disk, a
    // quota) to the save, as the files' own bytes are. A record that does
    // not read whole is judged by these targets' temporary files too.
    SaveFailure record_failed;
    if (!record_.path.empty() && !planned.empty()) {
      SwitchRecord judged = record_;
      for (const SwitchEntry& e : planned) judged.files.push_back(e.target);
      std::string refusal;
      const int err = record_held_.create(judged, planned, waits_, &refusal);
      if (err != 0 && !probe_) return abandon(record_failure(err, refusal, record_.path));
      if (err != 0 && err != EFBIG && err != ENOSPC && err != EDQUOT)
        record_failed = record_failure(err, refusal, record_.path);
    }

    // 3. Each file to replace: the save's own file beside the target (never
    // more open than the old file: open applies the umask), written, given
    // mode and owner, synced (last, to cover them) and closed. A probe never
    // waits (it opens no pipe): a signal only retries.
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      if (it.left_out || it.t.route != Route::REPLACE) continue;
      int err = 0;
      const int fd = create_own_file(it.t, probe_ ? 0600 : it.t.exists ? (it.t.old.st_mode & 07777) : 0666, it.tmp,
                                     it.short_form, !record_held_.held(), err, probe_ ? wait_without_limit : waits_);
      if (fd < 0) {
        if (fail(i, not_created(it.t, err, i, files_[i].in_place))) return out_;
        if (!it.left_out) it.t.route = Route::IN_PLACE;
        continue;
      }
      Descriptor own(fd);
      it.own = true;
      // A new name whose temporary file takes the short form: whether the
      // rename could make it, from the directory's limit, never by making it.
      const long name_max = probe_ && !it.t.exists && it.short_form ? ::fpathconf(it.t.dir.get(), _PC_NAME_MAX) : 0;
      if (name_max > 0 && it.t.name.size() > std::size_t(name_max) && fail(i, failure(Step::NAME, ENAMETOOLONG, i)))
        return out_;
      if (probe_) continue;
      err = write_all(fd, files_[i].bytes, waits_);
      if (err == 0 && it.t.exists && !keep_owner_and_mode(fd, it.t.old)) err = errno;
      if (err == 0 && ::fsync(fd) != 0) err = errno;
      if (!own.close() && err == 0) err = errno;
      if (err != 0 && fail(i, failure(Step::WRITE, err, i))) return out_;
    }
    if (probe_) {
      abandon(record_failed);
      return out_;
    }
    // What cannot be replaced is opened now: a pipe no one reads fails
    // before any rename.
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      if (it.left_out || it.t.route != Route::IN_PLACE) continue;
      if (const int err = open_in_place(it.t, it.place, waits_); err != 0 && fail(i, failure(Step::WRITE, err, i)))
        return out_;
    }

    // 4. What the renames will meet looked at again (an attribute set
    // since step 1), the record marked ready (the files left out marked so),
    // then the renames, in order.
    for (std::size_t i = 0; i < n; ++i)
      if (items_[i].own && fail(i, refused(items_[i].t, i))) return out_;
    if (record_held_.held()) {
      std::vector<bool> left_out(planned.size(), true);
      for (const Item& it : items_)
        if (it.own) left_out[it.entry] = false;
      if (const int err = record_held_.ready(left_out); err != 0) return abandon(record_failure(err, {}, record_.path));
      ready_ = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      Item& it = items_[i];
      if (!it.own) continue;
      if (::renameat(it.t.dir.get(), it.tmp.c_str(), it.t.dir.get(), it.t.name.c_str()) != 0)
        return rename_failed(i, errno);
      it.own = false;
      it.renamed = true;
    }

    // 5. Each directory synced once, so that the renames outlive a power
    // loss; then the record goes.
    std::vector<std::pair<dev_t, ino_t>> synced;
    for (std::size_t i = 0; i < n; ++i) {
      struct stat ds {};
      if (!items_[i].renamed || ::fstat(items_[i].t.dir.get(), &ds) != 0) continue;
      if (std::find(synced.begin(), synced.end(), std::make_pair(ds.st_dev, ds.st_ino)) != synced.end()) continue;
      synced.emplace_back(ds.st_dev, ds.st_ino);
      if (const int err = sync_directory(items_[i].t.dir.get()); err != 0)
        note(i, failure(Step::SYNC_DIRECTORY, err, i));
    }
    record_held_.remove();
    ready_ = false;

    // 6. What cannot be replaced is written in place last: that cannot be
    // undone, so nothing of the switch may fail after it.
    for (std::size_t i = 0; i < n; ++i) {
      if (items_[i].left_out || items_[i].t.route != Route::IN_PLACE) continue;
      if (const int err = write_in_place(items_[i].place, files_[i].bytes, waits_); err != 0)
        note(i, failure(Step::WRITE, err, i));
    }
    return out_;
  }

 private:
  // One file: its walk, and the save's own temporary file there, removed
  // unless renamed or kept for the next run, however the switch ends.
  struct Item {
    SaveTarget t;
    std::string tmp;  // the temporary file's name in t.dir, once planned
    bool short_form = false;
    std::size_t entry = 0;  // its entry in the record
    bool own = false;       // the temporary file is there, to remove
    Descriptor place{-1};   // IN_PLACE: the file, opened before the renames
    bool left_out = false, renamed = false;
    ~Item() { drop(); }
    void drop() {
      if (own) ::unlinkat(t.dir.get(), tmp.c_str(), 0);
      own = false;
    }
  };

  int group(std::size_t i) const { return files_[i].group; }

  // Records f against file i's group (the first failure of each stays).
  void note(std::size_t i, const SaveFailure& f) {
    SaveFailure& slot = group(i) == 0 ? out_.failure : out_.left_out[static_cast<std::size_t>(group(i))];
    if (!slot) slot = f;
  }

  // The switch fails before any rename: its own files go, then the record.
  SwitchOutcome abandon(const SaveFailure& f) {
    if (!out_.failure) out_.failure = f;
    for (Item& it : items_) it.drop();
    record_held_.remove();
    return out_;
  }

  // File i failed (f, if any) before the renames: group 0 fails the switch
  // (true); another group is left out (its own files removed, marked so in
  // the record) and the rest goes on (false).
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
        items_[j].drop();
      }
    return false;
  }

  // The rename of file i failed. With none made, the switch is undone: its
  // ready line taken away first (a kill meanwhile leaves a switch to undo)
  // or, where that fails, its record removed (an unlink needs no room).
  // Otherwise (mixed), or where neither works, the ready record and the
  // remaining temporary files stay for the next run, and the failure says so.
  SwitchOutcome rename_failed(std::size_t i, int err) {
    SaveFailure f = failure(Step::RENAME, err, i);
    f.mixed = std::any_of(items_.begin(), items_.end(), [](const Item& it) { return it.renamed; });
    if (!f.mixed && (!ready_ || record_held_.planned_again() == 0 || record_held_.remove() == 0)) {
      ready_ = false;
      return abandon(f);
    }
    if (!f.mixed) f.words = "its ready record " + record_.path + " could not be taken back, so the next run on these "
                            "files finishes the switch";
    f.mixed = f.mixed && ready_;
    if (!out_.failure) out_.failure = f;
    return out_;
  }

  const std::vector<SwitchFile>& files_;
  const FileWaits waits_;
  const SwitchRecord& record_;
  const bool probe_;
  std::vector<Item> items_;
  HeldRecord record_held_;
  bool ready_ = false;  // the record is ready: from here on it and the temporary files stay for the next run
  SwitchOutcome out_;
};

}  // namespace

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

SaveFailure probe_saves(const std::vector<std::string>& paths, InPlace in_place, const SwitchRecord& record,
                        FileWaits waits) {
  require_plain_path(record.path);
  std::vector<SwitchFile> files;
  for (const std::string& p : paths) files.push_back({p, {}, 0, in_place});
  return Switch(files, waits, record, true).run().failure;
}

SaveFailure probe_save(const std::string& path, InPlace in_place) {
  return probe_saves({path}, in_place, SwitchRecord{}, wait_without_limit);  // no record: nothing to wait for
}

}  // namespace tamrel

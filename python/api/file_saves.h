// Saves from Python. The object is serialised to memory while the
// interpreter lock is held, so that no other Python thread changes it
// half-way (a load into the same network, say); the file-system work
// (create, write, sync, rename, sync the directory), which can wait long on
// a slow disk, a network file system or a pipe whose reader is slow, runs
// without the lock, so that other Python threads go on meanwhile.
#pragma once

#include <string>

#include "engine/io/replace_file.h"
#include "python/api/native_work.h"

namespace tamrel::py_api {

// Makes bytes the file at path (replace_file), without the lock.
inline bool save_without_lock(const std::string& path, const std::string& bytes) {
  WithoutLock release;
  return replace_file(path, bytes);
}

}  // namespace tamrel::py_api

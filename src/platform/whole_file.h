// Replacing a file whole or not at all: the new content is written to a
// temporary sibling, made anew and private to the user, which is then
// renamed over the file, so a reader sees the old content or the new, never
// a part. Portable: it builds on write_new_private_file, flush_file_to_disk
// and replace_file of fs.h.
//
// Thread-safety: the functions hold no state; two writers of one file must
// be kept apart by their caller (a lock), as they share the temporary.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace mav::platform {

// How much of a replacement reaches the disk before the writer goes on.
enum class Flush {
  // Left to the file system: after a power loss the file may be the old one
  // or, rarely, have lost its content.
  kNothing,
  // The content before the rename: renamed first, a power loss before the
  // flush could leave a file that has its new name but not yet its content.
  kContent,
  // The content before the rename, and the directory after it: a power
  // loss leaves the old file or the new one, whole, and once the call
  // returns the new one for good.
  kContentAndRename,
};

// Renames the written temporary `temp` over `path`.
Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& path, Flush flush);

// Writes `content` to `temp` and renames it over `path`.
Status replace_whole_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view content, Flush flush);

}  // namespace mav::platform

/*
 * Runs a replacement as write, flush, rename, flush, where the caller's Flush value picks the
 * flushes and a failed write or rename returns its error at once.
 */
#include "platform/whole_file.h"

#include "platform/fs.h"

namespace mav::platform {

Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& path, Flush flush) {
  if (flush != Flush::kNothing) flush_file_to_disk(temp);
  if (auto renamed = replace_file(temp, path); !renamed) return renamed;
  if (flush == Flush::kContentAndRename) flush_directory_to_disk(path.parent_path());
  return Status::Ok();
}

Status replace_whole_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view content, Flush flush) {
  // A failed write returns before the rename, so `path` keeps its old content.
  if (auto written = write_new_private_file(temp, content); !written) return written;
  return rename_into_place(temp, path, flush);
}

}  // namespace mav::platform

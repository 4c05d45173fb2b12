/*
 * Builds a ZIP archive in memory through libarchive, which hands its output to a callback that
 * appends to one string; the first failure frees the writer and returns its error text.
 */
#include <archive.h>
#include <archive_entry.h>

#include "zip/zip.hpp"

namespace pexa::zip {

Result<std::string> write(const std::vector<NewEntry>& entries, Method method) {
  std::string out;
  archive* a = archive_write_new();
  auto fail = [&]() -> Result<std::string> {
    // Copied before the free, because the text belongs to the archive object.
    std::string text = archive_error_string(a) ? archive_error_string(a) : "cannot write archive";
    archive_write_free(a);
    return err(std::move(text));
  };
  archive_write_set_format_zip(a);
  // Without this, libarchive may pad the last block with zeros after the end record.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_set_options(
          a, method == Method::Stored ? "zip:compression=store" : "zip:compression=deflate") != ARCHIVE_OK)
    return fail();
  auto on_write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, on_write, nullptr) != ARCHIVE_OK) return fail();
  for (const NewEntry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname_utf8(ae, e.name.c_str());
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_perm(ae, 0644);
    archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_mtime(ae, 1577836800, 0);  // fixed, so equal input gives equal bytes
    int r = archive_write_header(a, ae);
    // Freed before the result is checked, so the failure path does not leak it.
    archive_entry_free(ae);
    if (r != ARCHIVE_OK) return fail();
    if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) return fail();
  }
  // Closing writes the central directory, so `out` is a complete archive only after this succeeds.
  if (archive_write_close(a) != ARCHIVE_OK) return fail();
  archive_write_free(a);
  return out;
}

}  // namespace pexa::zip

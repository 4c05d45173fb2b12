// The installer's unpacking of a qac file: the ZIP module's safe, bounded extraction.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "zip/extract.hpp"

namespace pexa::packages {

using UnpackLimits = zip::ExtractLimits;

inline Status unpack_qac(const std::filesystem::path& archive, const std::filesystem::path& target,
                         const UnpackLimits& limits = {}) {
  return zip::extract(archive, target, limits);
}

}  // namespace pexa::packages

/*
 * Reads the variant from the environment and derives the process's folders from it, falling back
 * to "." when there is no user data folder and to an empty path when the program's folder is
 * unknown.
 */
#include "desk/app.hpp"

#include "common/paths.hpp"

namespace pexa::desk {

Variant Variant::from_env() { return Variant{paths::dev_variant()}; }

Locations Locations::under(const fs::path& d, const Variant& variant, fs::path exe_dir) {
  Locations l;
  l.data_root = d / variant.data_folder_name();
  l.app_id_dir = d / std::string(variant.application_id());
  l.desk_catalog = l.app_id_dir / "canvases";
  l.exe_dir = std::move(exe_dir);
  return l;
}

Locations Locations::from_env(const Variant& variant) {
  return under(paths::user_data_dir().value_or(fs::path(".")), variant,
               paths::executable_dir().value_or(fs::path()));
}

}  // namespace pexa::desk

/*
 * Builds the application object, from the environment or from options given by the caller, and
 * carries out its set-up before the window opens.
 */
#include "desk/desk.hpp"

namespace pexa::desk {

DeskOptions DeskOptions::from_env() {
  DeskOptions o;
  o.import = ImportSettings::from_env();
  o.account_base = [] { return DeskAccount::default_base(); };
  return o;
}

// Members are initialised in the header's declaration order, so the supervisor and the catalog
// read the `locations` member, already filled, and not the moved-from `where`.
Desk::Desk(Locations where, Variant v, Platform p, DeskOptions options)
    : locations(std::move(where)),
      variant(v),
      platform(std::move(p)),
      supervisor(locations, variant, options.probe),
      account(options.account_base, options.account_log),
      catalog(locations.desk_catalog, locations.data_root, std::move(options.import)),
      pool_(64) {}

std::unique_ptr<Desk> Desk::from_env(Platform platform) {
  Variant v = Variant::from_env();
  return std::make_unique<Desk>(Locations::from_env(v), v, std::move(platform), DeskOptions::from_env());
}

void Desk::window_setup() {
  account.set_token_dir(locations.data_root);
  supervisor.ensure_daemon_sync();
}

}  // namespace pexa::desk

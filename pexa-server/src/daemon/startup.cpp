#include "daemon/startup.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/blocking_pool.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "daemon/app_router.hpp"
#include "daemon/crash.hpp"
#include "daemon/interrupted_writes.hpp"
#include "daemon/mcp_token.hpp"
#include "daemon/self_update.hpp"
#include "daemon/snapshots.hpp"
#include "daemon_files/daemon_files.hpp"
#include "http/bound_port.hpp"
#include "http/peer_user.hpp"
#include "http/server.hpp"
#include "mcp/catalog.hpp"
#include "mcp/stdio.hpp"
#include "node_runtime/http_host.hpp"
#include "packages/installer.hpp"
#include "pexa/build_config.hpp"
#include "wasm/engine.hpp"

namespace pexa::daemon {

namespace {

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Many idle keep-alive connections are normal for a local daemon; allow as many as the hard limit.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int serve() {
  record_executable_path();  // a self-update renames the running file; its path is kept from here
  auto dir = paths::variant_app_data();
  if (!dir) stop("no data dir");
  std::uint16_t port = daemon_files::load_or_init_config(*dir);

  auto bound = http::probe_bind(port);
  if (!bound) stop("failed to bind pexa-server port: " + bound.error());
  if (*bound != port) {
    port = *bound;
    daemon_files::write_config(*dir, port);
  }

  http::set_bound_port(port);
  node_runtime::http_host::forbid_own_port(port);
  (void)ensure_mcp_token();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ::setenv("PEXA_HTTP_ADDR", ("http://" + addr).c_str(), 1);

  if (auto running = daemon_files::acquire_lock(*dir, port)) {
    std::fprintf(stderr, "pexa-server already running (pid %u, port %u); exiting\n", running->pid,
                 static_cast<unsigned>(running->port));
    return 2;
  }
  // Only the one daemon of this data folder gets here: what a killed update, install or package removal
  // left is finished or undone, and what killed rewrites left is removed, before anything else runs.
  clean_interrupted_update();
  const std::filesystem::path catalog_root = mcp::McpCatalog::from_env().root;
  const std::filesystem::path data = paths::app_data();
  packages::recover_staging(packages::InstallContext::from_environment(), catalog_root);
  SnapshotStore::from_env().recover_removals(data / ".trash", catalog_root);
  if (std::size_t removed = remove_interrupted_writes(RewrittenFolders::of(data, catalog_root)))
    std::fprintf(stderr, "[start] removed %zu temporary files left by interrupted writes\n", removed);

  raise_descriptor_limit();
  // Request bodies and answers of some hundred KiB and more get pages of their own that go back to
  // the system when freed, instead of raising glibc's threshold and staying in the heap after a burst.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A pool thread that has waited a moment after its work gives back what its runs left behind: the
  // garbage and spare pages of its isolate, and the allocator's free pages.
  BlockingPool::shared().on_idle(std::chrono::seconds(1),
                                 [] { wasm::Engine::get().release_thread_memory(); });
  http::ServerOptions options;
  // Test seam of development builds: short deadlines and small limits keep hostile-client tests quick.
  if (build::kDevOverrides)
    if (const char* v = std::getenv("PEXA_TEST_HTTP"); v != nullptr && *v != '\0')
      if (auto set = http::apply_options_text(options, v); !set) stop("PEXA_TEST_HTTP: " + set.error());
  // Only processes of this user (or root) are served: another local user could otherwise read the
  // agent token and act with this user's rights.
  options.admit_peer = http::peer_is_own_user;
  options.on_handler_failure = [](std::exception_ptr failure, const http::Request& req) {
    report_request_failure(failure, std::string(req.method()) + " " + req.path);
  };
  http::Server server(build_app_router(), std::move(options));
  auto listening = server.listen({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  if (!listening) stop("bind: " + listening.error());

  std::printf("pexa-server listening on http://%s\n", addr.c_str());
  std::fflush(stdout);
  auto served = server.run();
  stop(served ? "server stopped" : served.error());
}

// Installs one package file and exits: 0 with the package id on standard output, 1 when the install
// fails, 2 without a path. The warm-up it starts is awaited, so the process never ends under it.
int install_file(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: pexa-server install-file <path.qac>\n", stderr);
    return 2;
  }
  const auto catalog = mcp::McpCatalog::from_env();
  auto id = packages::install_from_file_with_copy_impl(catalog.root, argv[2], false, true);
  if (!id) {
    std::fprintf(stderr, "install failed: %s\n", id.error().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  std::fflush(stdout);
  packages::wait_for_warm_ups();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  setup_panic_hook();
  logging::init();
  // Node code never reaches this system's server: the daemon's own port, and the ports of every daemon
  // of this user, of either variant, that runs or will (from a stdio tool server too).
  node_runtime::http_host::set_own_port_source([] {
    std::vector<std::uint16_t> ports = daemon_files::local_daemon_ports();
    if (auto dir = paths::variant_app_data())
      for (std::uint16_t port : daemon_files::daemon_ports(*dir)) ports.push_back(port);
    return ports;
  });
  std::string_view command = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (command == "mcp") return mcp::serve_stdio();
  if (command == "install-file") return install_file(argc, argv);
  return serve();
}

}  // namespace pexa::daemon

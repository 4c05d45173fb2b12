/*
 * Keeps chat sessions as JSON files and controls how those files are named, read and rewritten.
 * The store operations turn a package and canvas name into a folder through folder_of, then work
 * on the files beneath it. read hands a file's text to parse_session, and write serializes with
 * to_json and replaces the file. update joins the two under a lock for that session, and both
 * forms of append go through update, so their changes do not interleave inside this process.
 * create goes its own way through write_new, because its file must not exist yet.
 */
#include "daemon/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "common/record.hpp"
#include "daemon/file_locks.hpp"
#include "daemon/ui_state.hpp"
#include "mcp/catalog.hpp"
#include "node_runtime/container.hpp"

namespace pexa::daemon {

namespace {

using json::Json;
using json::OrderedJson;

// Takes the lowest four bits each round and puts their digit in front: 26 gives 'a', then '1'
// before it, so "1a". The test comes after the body, so 0 gives "0" and not an empty string.
std::string hex(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// "s{seconds}-{nanosecond part in hex}-{pid in hex}"
std::string new_session_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // unsigned cast below.
  if (ns < 0) ns = 0;
  auto u = static_cast<std::uint64_t>(ns);
  // With 1700000000000000255 ns and pid 4096 the id is "s1700000000-ff-1000". The hex parts are
  // not padded, so ids made within one second do not sort by time as text.
  return "s" + std::to_string(u / 1'000'000'000) + "-" + hex(u % 1'000'000'000) + "-" +
         hex(static_cast<std::uint64_t>(::getpid()));
}

// Writes a new file, owner-only before anything is in it; EEXIST is told apart so that the caller can
// pick another name.
Result<void, int> write_new(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing session is never
  // truncated here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno);
  Status s;
  // The mode given to open is cut down by the umask; this sets exactly 0600 whatever the umask is.
  if (::fchmod(fd, 0600) != 0) s = err(files::os_error(errno));
  if (s) s = files::write_all(fd, bytes);
  // Success is reported only after the bytes have been flushed, so an fsync failure counts as a
  // failed write.
  if (s && ::fsync(fd) != 0) s = err(files::os_error(errno));
  // Taken before close and unlink, since either call may overwrite errno.
  int e = s ? 0 : errno;
  ::close(fd);
  // A half-written file is removed, so that no damaged session stays behind under this name.
  if (!s) {
    ::unlink(path.c_str());
    // The caller gets a bare error number, so a failure that left errno at 0 is passed on as EIO
    // and not as "no error".
    return err(e != 0 ? e : EIO);
  }
  return {};
}

}  // namespace

bool read_value(json::Reader& r, const std::string& path, ChatMessage& out) {
  json::Fields f(r, path, "struct ChatMessage");
  f.required("role", out.role);
  f.required("text", out.text);
  f.required("ts", out.ts);
  return f.finish();
}

// A file without "brief" or "pinned" still reads; the other five keys must be there.
bool read_value(json::Reader& r, const std::string& path, ChatSession& out) {
  json::Fields f(r, path, "struct ChatSession");
  f.required("id", out.id);
  f.required("title", out.title);
  f.required("created", out.created);
  f.required("updated", out.updated);
  f.required("messages", out.messages);
  f.with_default("brief", out.brief);
  f.with_default("pinned", out.pinned);
  return f.finish();
}

OrderedJson to_json(const ChatSession& s) {
  OrderedJson messages = OrderedJson::array();
  for (const ChatMessage& m : s.messages) {
    OrderedJson j;
    j["role"] = m.role;
    j["text"] = m.text;
    j["ts"] = m.ts;
    messages.push_back(std::move(j));
  }
  OrderedJson j;
  j["id"] = s.id;
  j["title"] = s.title;
  j["created"] = s.created;
  j["updated"] = s.updated;
  j["messages"] = std::move(messages);
  j["brief"] = OrderedJson(s.brief);  // a free-form value: its object keys stay sorted
  j["pinned"] = s.pinned;
  return j;
}

namespace {

// The common case without positions: a well-formed session read straight from the parsed value.
// Anything else goes to the record reader, whose error names the fault's key, line and column.
std::optional<ChatSession> quick_session(const Json& v) {
  // Returning nullopt from this function means "not decided here", not "invalid": parse_session
  // then runs the strict reader on the same text.
  if (!v.is_object()) return std::nullopt;
  auto text = [&](const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto u64 = [&](const Json& obj, const char* key, std::uint64_t& out) {
    auto it = obj.find(key);
    // A negative or fractional number, such as -1 or 1.5, does not count as unsigned and sends the
    // whole session to the record reader.
    if (it == obj.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  ChatSession s;
  if (!text(v, "id", s.id) || !text(v, "title", s.title) || !u64(v, "created", s.created) ||
      !u64(v, "updated", s.updated))
    return std::nullopt;
  auto messages = v.find("messages");
  if (messages == v.end() || !messages->is_array()) return std::nullopt;
  s.messages.reserve(messages->size());
  for (const Json& m : *messages) {
    ChatMessage msg;
    if (!m.is_object() || !text(m, "role", msg.role) || !text(m, "text", msg.text) || !u64(m, "ts", msg.ts))
      return std::nullopt;
    s.messages.push_back(std::move(msg));
  }
  // Any JSON type is accepted for the brief; without the key it keeps its null default.
  if (auto brief = v.find("brief"); brief != v.end()) s.brief = *brief;
  if (auto pinned = v.find("pinned"); pinned != v.end()) {
    // A key that is present with the wrong type is not replaced by the default; the record reader
    // decides on it.
    if (!pinned->is_boolean()) return std::nullopt;
    s.pinned = pinned->get<bool>();
  }
  return s;
}

}  // namespace

Result<ChatSession> parse_session(std::string_view text) {
  // The first parse keeps no positions. A text that fails it or quick_session is parsed a second
  // time below, so the extra cost falls on the unusual files and the error can still name a place.
  if (auto value = json::parse(text))
    if (auto quick = quick_session(*value)) return std::move(*quick);
  auto doc = json::parse_document(text);
  if (!doc) return err(std::move(doc).error());
  json::Reader reader(*doc);
  ChatSession s;
  // The result can be ignored because the reader remembers a failure, which is tested next.
  read_value(reader, "", s);
  if (reader.failed()) return err(reader.error());
  return s;
}

Json to_json(const SessionMeta& m) {
  return Json{{"id", m.id},
              {"title", m.title},
              {"updated", m.updated},
              {"message_count", m.message_count},
              {"pinned", m.pinned}};
}

std::uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// QUORVANE_DESK_HOME is taken as it stands, whatever bytes it holds; without it the application
// identifier folder, under the current folder when there is no per-user one.
ChatStore ChatStore::from_env() {
  if (const char* home = std::getenv("QUORVANE_DESK_HOME")) return ChatStore(fs::path(home) / "chats");
  return ChatStore(paths::user_data_dir().value_or(fs::path(".")) / node_runtime::kApplicationId / "chats");
}

namespace {

// The session folder of a package's canvas, or the refusal of the name that breaks the name rule.
Result<fs::path> folder_of(const fs::path& root, std::string_view qac_id, std::string_view canvas) {
  // The path is built from the names canvas_ref returns, not from the caller's text, so
  // differently spaced spellings of one name reach the same folder.
  auto checked = canvas_ref(qac_id, canvas);
  if (!checked) return err(std::move(checked).error());
  return root / checked->qac_id / checked->canvas;
}

// Makes the session folder `dir` of the store at `root`, and the store's own folders above it, for the
// user alone: conversations are nobody else's to read.
Status make_session_dir(const fs::path& root, const fs::path& dir) {
  // For root /d/chats and dir /d/chats/p/c the call gets /d and chats/p/c, so the chats folder
  // itself is among those made private.
  if (auto made =
          files::make_private_dirs(root.parent_path(), root.filename() / dir.lexically_relative(root));
      !made)
    return err("mkdir: " + made.error());
  return {};
}

}  // namespace

std::optional<fs::path> ChatStore::session_dir(std::string_view qac_id, std::string_view canvas) const {
  auto dir = folder_of(root_, qac_id, canvas);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

Result<ChatSession> ChatStore::read(std::string_view qac_id, std::string_view canvas,
                                    std::string_view sid) const {
  auto dir = folder_of(root_, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  // The file name uses the id returned by the rule, not the raw sid, and a refused id returns
  // before any file is opened.
  auto id = names::session_id(sid);
  if (!id) return err("bad session id");
  auto text = files::read(*dir / (*id + ".json"));
  if (!text) return err("open session: " + text.error());
  auto session = parse_session(*text);
  if (!session) return err("parse session: " + session.error());
  return std::move(*session);
}

Status ChatStore::write(std::string_view qac_id, std::string_view canvas, const ChatSession& session) const {
  // The stored id names the file: one that could leave the folder or name another kind of file is refused.
  auto dir = folder_of(root_, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  auto id = names::session_id(session.id);
  // Stricter than read: an id that the rule accepts only in a changed form is refused too, because
  // the file name below is built from session.id as stored.
  if (!id || *id != session.id) return err("bad session id");
  if (auto made = make_session_dir(root_, *dir); !made) return made;
  const fs::path target = *dir / (session.id + ".json");
  // The error carries the step that failed, which picks the "rename: " or "write session: "
  // prefix.
  auto replaced = files::replace_by_step(target, json::pretty(to_json(session)), files::Access::owner_only);
  if (!replaced)
    return err((replaced.error().renaming ? "rename: " : "write session: ") + replaced.error().text);
  return {};
}

Result<ChatSession> ChatStore::create(std::string_view qac_id, std::string_view canvas,
                                      const std::optional<std::string>& title) const {
  auto folder = folder_of(root_, qac_id, canvas);
  if (!folder) return err(std::move(folder).error());
  const fs::path& dir = *folder;
  // The folder must exist before write_new, which creates the file but not its parents.
  if (auto made = make_session_dir(root_, dir); !made) return err(std::move(made).error());
  ChatSession s;
  s.title = title ? *title : std::string(kDefaultChatTitle);
  s.created = s.updated = unix_now();
  // A fresh id names a file of its own: two sessions made at the same instant never share one.
  for (int attempt = 0;; ++attempt) {
    // Each try reads the clock again, so a name that was taken is normally followed by a different
    // one.
    s.id = new_session_id();
    auto written = write_new(dir / (s.id + ".json"), json::pretty(to_json(s)));
    if (written) return s;
    // Only EEXIST is worth another try; other errors return at once. Attempts count from 0, so the
    // loop gives up after the 101st taken name.
    if (written.error() != EEXIST || attempt == 100)
      return err("write session: " + files::os_error(written.error()));
  }
}

Result<ChatSession, ChatStore::CreateError> ChatStore::create_for_canvas(
    const fs::path& catalog_root, std::string_view qac_id, std::string_view canvas,
    const std::optional<std::string>& title) const {
  // A name that breaks the name rule names no installed canvas either.
  if (auto found = mcp::resolve_canvas_dir(catalog_root, qac_id, canvas); !found)
    return err(CreateError{true, std::move(found).error()});
  // From here on the canvas is known to exist, so a failure belongs to the store and is marked as
  // not missing.
  auto made = create(qac_id, canvas, title);
  if (!made) return err(CreateError{false, std::move(made).error()});
  return std::move(*made);
}

// The callback runs with the lock held. It must not call update or append on this store: the mutex
// is not recursive, and another session's path may hash to the same one. It should also leave the
// id alone, since write names the file by the id it finds in the session.
Result<ChatSession, ChatStore::UpdateError> ChatStore::update(
    std::string_view qac_id, std::string_view canvas, std::string_view sid,
    const std::function<void(ChatSession&)>& change) const {
  auto dir = folder_of(root_, qac_id, canvas);
  if (!dir) return err(UpdateError{true, std::move(dir).error()});
  auto id = names::session_id(sid);
  // Keyed by the path without ".json"; any other code that wants to take turns with update must
  // lock this same path. For a refused id the last part is empty, and read returns the error
  // before the change runs.
  auto lock = lock_file(*dir / (id ? *id : std::string()));
  auto session = read(qac_id, canvas, sid);
  if (!session) return err(UpdateError{true, std::move(session).error()});
  change(*session);
  if (auto s = write(qac_id, canvas, *session); !s) return err(UpdateError{false, std::move(s).error()});
  return std::move(*session);
}

Status ChatStore::append(std::string_view qac_id, std::string_view canvas, std::string_view sid,
                         std::string role, std::string text) const {
  // The single message becomes a list of one, so both forms share the same locking, time stamp and
  // error handling.
  std::vector<std::pair<std::string, std::string>> one;
  one.emplace_back(std::move(role), std::move(text));
  return append(qac_id, canvas, sid, std::move(one));
}

Status ChatStore::append(std::string_view qac_id, std::string_view canvas, std::string_view sid,
                         std::vector<std::pair<std::string, std::string>> messages) const {
  // The strings are moved out of the list, which works because update calls the change at most
  // once. All messages of one call get the same time, which also becomes the session's updated
  // time.
  auto done = update(qac_id, canvas, sid, [&](ChatSession& s) {
    const std::uint64_t now = unix_now();
    for (auto& [role, text] : messages)
      s.messages.push_back(ChatMessage{std::move(role), std::move(text), now});
    s.updated = now;
  });
  if (!done) return err(std::move(done).error().text);
  return {};
}

std::vector<SessionMeta> ChatStore::list(std::string_view qac_id, std::string_view canvas) const {
  std::vector<SessionMeta> out;
  auto dir = folder_of(root_, qac_id, canvas);
  if (!dir) return out;
  std::error_code ec;
  // A folder that does not exist yet sets ec, so the loop is skipped and the list is empty. An
  // error while stepping ends the walk and keeps what was gathered so far.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto text = files::read(p);
    if (!text) continue;
    // Each session is parsed whole, messages included, just to fill one short entry, so the cost
    // grows with the size of the stored chats.
    auto s = parse_session(*text);
    if (!s) continue;
    out.push_back(SessionMeta{s->id, s->title, s->updated, s->messages.size(), s->pinned});
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionMeta& a, const SessionMeta& b) {
    // A pinned session updated at 5 comes before an unpinned one updated at 9; times are compared
    // only when both are pinned or both are not. Equal entries keep the folder's walking order.
    if (a.pinned != b.pinned) return a.pinned;
    return a.updated > b.updated;
  });
  return out;
}

Status ChatStore::remove(std::string_view qac_id, std::string_view canvas, std::string_view sid) const {
  auto dir = folder_of(root_, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  auto id = names::session_id(sid);
  const fs::path file = *dir / ((id ? *id : std::string()) + ".json");
  // A missing file makes unlink fail, so deleting the same session twice reports an error the
  // second time.
  if (::unlink(file.c_str()) != 0) return err("delete: " + files::os_error(errno));
  return {};
}

}  // namespace pexa::daemon

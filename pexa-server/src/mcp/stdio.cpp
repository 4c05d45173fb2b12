#include "mcp/stdio.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/unicode_text.hpp"

namespace pexa::mcp {

namespace {

class LineReader {
 public:
  enum class Got { kLine, kTooLong, kEnd };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line without its line feed (and a carriage return just before it); kEnd at the end of
  // input or on a read failure. A last line without a line feed still counts. A line longer than the
  // limit is never held whole: its bytes are dropped as they come, and kTooLong stands for it.
  Got next(std::string& line) {
    while (true) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::size_t end = nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        bool too_long = dropping_ || end > max_line_;
        if (!too_long) line.assign(buf_, 0, end);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        dropping_ = false;
        return too_long ? Got::kTooLong : Got::kLine;
      }
      if (buf_.size() > max_line_ + 1) {  // + 1: a carriage return may still end the line
        buf_.clear();
        buf_.shrink_to_fit();
        dropping_ = true;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (dropping_) {
          dropping_ = false;
          return Got::kTooLong;
        }
        if (buf_.empty()) return Got::kEnd;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        return line.size() > max_line_ ? Got::kTooLong : Got::kLine;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) spdlog::warn("mcp stdio: reading standard input failed: {}", std::strerror(errno));
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool dropping_ = false;    // inside a line past the limit: its bytes so far are gone
  bool eof_ = false;
};

// A failed write (the reader went away) loses this reply only.
void write_line(int fd, const std::string& text) {
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      spdlog::debug("mcp stdio: reply lost: {}", std::strerror(errno));
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> answer(const McpCatalog& catalog, const std::string& line) {
  if (is_blank(line)) return std::nullopt;
  auto request = json::parse(line);
  if (!request) return json::compact(error_reply(nullptr, kParseError, "parse error: " + request.error()));
  auto reply = handle_request(catalog, *request);
  if (!reply) return std::nullopt;
  return json::compact(*reply);
}

}  // namespace

int serve_lines(const McpCatalog& catalog, int in_fd, int out_fd, std::size_t max_line) {
  LineReader reader(in_fd, max_line);
  std::string line;
  for (LineReader::Got got; (got = reader.next(line)) != LineReader::Got::kEnd;) {
    std::optional<std::string> reply;
    try {
      if (got == LineReader::Got::kTooLong)
        reply = json::compact(error_reply(nullptr, kParseError,
                                          "parse error: line longer than " + std::to_string(max_line) + " bytes"));
      else
        reply = answer(catalog, line);
    } catch (const std::exception& e) {
      // Only memory exhaustion gets here; the request still gets its answer.
      spdlog::error("mcp stdio: {}", e.what());
      reply = json::compact(error_reply(nullptr, kMethodError, std::string("internal error: ") + e.what()));
    }
    if (reply) write_line(out_fd, *reply + "\n");
  }
  return 0;
}

int serve_stdio() { return serve_lines(McpCatalog::from_env(), STDIN_FILENO, STDOUT_FILENO); }

}  // namespace pexa::mcp

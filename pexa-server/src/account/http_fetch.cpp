/*
 * Runs a blocking HTTP request over libcurl, one fresh curl handle per redirect hop, with the
 * redirect chain deciding where to go next and whether credentials still travel. The body streams
 * through curl's write callback into the caller's sink, which sees the final answer and not the
 * bodies of followed redirects. The text helpers stack on top: fetch_success_text calls
 * fetch_text, which calls fetch with a sink that gathers a bounded string. A status of 0 in the
 * head means that no answer arrived, and the helpers rely on that to tell a failed request from an
 * answer whose body broke off.
 */
#include "account/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/ascii.hpp"
#include "common/c_handle.hpp"
#include "redirect/redirect_policy.hpp"

namespace pexa::account {

namespace {

using EasyPtr = CHandle<CURL, curl_easy_cleanup>;
using ListPtr = CHandle<curl_slist, curl_slist_free_all>;

// curl's global set-up has to run before the first handle is made; call_once makes threads that
// arrive together wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One hop's state, shared with curl's write callback.
struct Hop {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  FetchOutcome* out = nullptr;
  bool checked = false;  // the head was looked at
  bool discard = false;  // a redirect's body
};

// Works on a head that is reused from hop to hop, so an unknown length (curl gives -1) must clear
// the value the previous hop left.
void fill_head(CURL* easy, FetchHead& head) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = status;
  char* eff = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) head.url = eff;
  curl_off_t len = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
    head.content_length = static_cast<std::uint64_t>(len);
  else
    head.content_length.reset();
}

// A redirect status without a Location is not followed: such an answer is the final one and its
// body goes to the sink.
bool follows(CURL* easy, long status) {
  if (!redirect::is_redirect_status(status)) return false;
  char* loc = nullptr;
  return curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr;
}

// Returning anything but `len` makes curl abort the transfer, so a failing sink returns 0 after
// its error is saved; fetch then reports that error instead of curl's write failure.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t len = size * n;
  if (!hop->checked) {
    hop->checked = true;
    fill_head(hop->easy, hop->out->head);
    // Decided at the first body bytes, when the head is complete. fetch asks the same question
    // after the transfer, so both agree on which bodies are dropped.
    hop->discard = follows(hop->easy, hop->out->head.status);
    if (!hop->discard) {
      hop->out->began = true;
      if (Status s = hop->sink->begin(hop->out->head); !s) {
        hop->out->sink_error = s.error();
        return 0;
      }
    }
  }
  if (hop->discard) return len;
  if (Status s = hop->sink->write(std::string_view(data, len)); !s) {
    hop->out->sink_error = s.error();
    return 0;
  }
  return len;
}

}  // namespace

// Works byte by byte: "a b/c" gives "a%20b%2Fc", and a two-byte UTF-8 character gives two escapes.
// "%" is escaped too, so text that is already encoded gets encoded twice.
std::string encode_path_segment(std::string_view segment) {
  static constexpr std::string_view kKeep = "!$&'()*+,;=:@-._~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kKeep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FetchError::message() const {
  if (kind == Kind::TooLarge) return "answer body exceeds the limit of " + std::to_string(limit) + " bytes";
  return text;
}

std::string status_error(const FetchHead& head) {
  std::string s = head.url + ": status code " + std::to_string(head.status);
  if (head.redirected) s += " (redirected from " + head.first_url + ")";
  return s;
}

FetchOutcome fetch(const FetchRequest& req, BodySink& sink) {
  global_init();
  FetchOutcome out;
  out.head.first_url = req.url;
  // Fixed once, before the first hop, so that redirects share the time-out instead of each
  // starting a new one.
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  // A URL the parser refuses still goes to the client, which says why; without an origin it gets no
  // credentials.
  auto first = redirect::parse(req.url, redirect::HostForm::kVerbatim);
  redirect::RedirectChain chain(
      first ? std::move(first).value() : redirect::Url{nullptr, req.url, "", "", ""},
      {.max_redirects = kMaxRedirects, .host_form = redirect::HostForm::kVerbatim, .admit = {}});
  std::string method = req.method;
  std::optional<std::string> body = req.body;

  for (;;) {
    const std::string& url = chain.current().text;
    EasyPtr easy(curl_easy_init());
    if (!easy) {
      out.transport_error = FetchError::other(url + ": cannot start an HTTP request");
      return out;
    }
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the loop here, because the credential and method rules apply
    // between hops.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // With 15000 ms in all and 4000 spent, the next hop gets 11000. The floor of 1 matters because
    // curl takes 0 as no time-out at all.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

    const bool credentials = chain.keeps_credentials();
    curl_slist* raw = nullptr;
    for (const auto& [name, value] : req.headers) {
      if (!credentials && redirect::is_credential_header(name)) continue;
      // Once a redirect has dropped the body, its Content-Type must go as well.
      if (!body && ascii::iequals(name, "Content-Type")) continue;
      raw = curl_slist_append(raw, (name + ": " + value).c_str());
    }
    // An empty value removes the header; curl could otherwise send "Expect: 100-continue" with a
    // larger body and wait for the server's go-ahead.
    raw = curl_slist_append(raw, "Expect:");
    // curl keeps a pointer to the list and does not copy it, so the list has to live until the
    // transfer ends.
    ListPtr headers(raw);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // The size must be set before the copy: without it curl measures the body with strlen and
      // cuts it at a zero byte.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body->c_str());
      // CURLOPT_COPYPOSTFIELDS switches to POST; keep the method the caller asked for.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Hop hop{e, &sink, &out};
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

    CURLcode rc = curl_easy_perform(e);
    // No body bytes means the callback never ran: an empty answer, a HEAD, or a failure before the
    // head, which leaves the status at 0.
    if (!hop.checked) fill_head(e, out.head);
    // Comes before the look at `rc`, since a transfer stopped by the sink also ends in a curl
    // error.
    if (out.sink_error) return out;
    if (rc == CURLE_OK && follows(e, out.head.status)) {
      // The client has resolved the Location against this address already.
      char* loc = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
      // Copied, because `loc` belongs to the handle, which is freed when this iteration ends.
      const std::string location = loc;
      if (auto step = chain.follow(location); !step) {
        if (step.error().kind == redirect::Refusal::kTooMany) {
          out.transport_error = FetchError::other(url + ": too many redirects");
          return out;
        }
        // A Location that does not parse: the request ends as the client ends one for such an address.
        out.head.url = location;
        out.head.redirected = true;
        out.head.status = 0;
        out.head.content_length.reset();
        out.transport_error = FetchError::other(location + ": " + curl_easy_strerror(CURLE_URL_MALFORMAT));
        return out;
      }
      long st = out.head.status;
      // A POST answered with 301 or 302 goes on as a GET without its body, while a DELETE keeps
      // its method; a 307 changes nothing.
      if (st == 303 || ((st == 301 || st == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      out.head.redirected = true;
      // If no handle can be made for the next hop, fetch returns with this head, and a leftover
      // 302 would pass for an answer.
      out.head.status = 0;
      continue;
    }
    if (rc != CURLE_OK) {
      std::string text = url + ": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      out.transport_error = rc == CURLE_OPERATION_TIMEDOUT ? FetchError::timed_out(std::move(text))
                                                           : FetchError::other(std::move(text));
      return out;
    }
    if (!out.began) {
      out.began = true;
      if (Status s = sink.begin(out.head); !s) out.sink_error = s.error();
    }
    return out;
  }
}

namespace {

class TextSink : public BodySink {
 public:
  explicit TextSink(std::size_t limit) : limit_(limit) {}
  Status begin(const FetchHead&) override { return {}; }
  Status write(std::string_view bytes) override {
    // Checked before appending, so the text never grows past the limit; a body of exactly `limit`
    // bytes is accepted.
    if (text.size() + bytes.size() > limit_) {
      too_large = true;
      return err(FetchError::too_large(limit_).message());
    }
    text.append(bytes);
    return {};
  }
  std::string text;
  bool too_large = false;

 private:
  std::size_t limit_;
};

}  // namespace

// A time-out after a 200 head is therefore a successful result with `read_error` set and no body;
// callers must look at both.
Result<TextAnswer, FetchError> fetch_text(const FetchRequest& req, std::size_t limit) {
  TextSink sink(limit);
  FetchOutcome out = fetch(req, sink);
  if (out.head.status == 0)
    return err(out.transport_error.value_or(FetchError::other(req.url + ": no answer")));
  TextAnswer a;
  a.head = out.head;
  // The sink sets its flag and also returns an error, so the flag is tested first to keep the
  // TooLarge kind.
  if (sink.too_large)
    a.read_error = FetchError::too_large(limit);
  else if (out.sink_error)
    a.read_error = FetchError::other(std::move(*out.sink_error));
  else if (out.transport_error)
    a.read_error = out.transport_error;
  else
    a.body = std::move(sink.text);
  return a;
}

Result<std::string> fetch_success_text(const FetchRequest& req, std::size_t limit) {
  auto got = fetch_text(req, limit);
  if (!got) return err(got.error().message());
  // The status comes before the body's failure: a 404 whose page could not be read is still
  // reported as a 404.
  if (got->head.status >= 400) return err(status_error(got->head));
  if (got->read_error) return err(got->read_error->message());
  return std::move(*got->body);
}

}  // namespace pexa::account

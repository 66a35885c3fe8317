#include "chat/completions.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

#include "chat/sse.h"
#include "base/curl_common.h"
#include "base/diag.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_MS = 50;
constexpr size_t MAX_BUFFERED_BODY = 64u << 20;  // a plain answer or an error page
constexpr size_t MAX_EVENT_BYTES = 16u << 20;    // one event that never ends
constexpr size_t SNIFF_BYTES = 16;

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string body_excerpt(std::string_view body) { return utf8_prefix(sanitize_utf8(http_trim(body)), 200); }

// `prefix`, then the service's own words about the error in `answer` when it
// has any. JSON is no cause a user can read: an answer without words goes to
// standard error, cut short, and the text says no more than `prefix`.
std::string service_error_text(const std::string& prefix, const Json& answer, std::string_view raw) {
  const std::string words = service_error_words(answer);
  if (!words.empty()) return prefix + ": " + words;
  print_raw_answer("[STREAM] 没有说明的错误回答", raw);
  return prefix;
}

// The service's own words about an error it reports inside the stream; the
// chunk itself goes to standard error (log_chunk).
std::string stream_error_text(const Json& chunk) {
  const std::string words = service_error_words(chunk);
  return words.empty() ? "服务返回错误" : "服务返回错误: " + words;
}

// The raw chunk goes to standard error only, cut to 200 characters on one line.
void log_chunk(const std::string& what, std::string_view data) { print_raw_answer("[STREAM] " + what, data); }

// Whether an answer says that something went wrong.
bool reports_error(const Json& answer) {
  if (!answer.is_object()) return false;
  auto err = answer.find("error");
  return (err != answer.end() && !err->is_null()) || !service_error_words(answer).empty();
}

// Whether a chunk says how the reply ended (any choice's finish_reason).
bool carries_finish(const Json& chunk) {
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return false;
  for (const Json& choice : *choices) {
    if (!json_str(choice, "finish_reason").empty()) return true;
  }
  return false;
}

struct Request {
  std::string url;
  std::string body;
  std::string api_key;
  bool streaming = false;
};

Request build_request(const ChatClient& client, std::string body, bool streaming) {
  Request r;
  std::string base = http_trim(client.base_url);
  std::string scheme = http_lower(base.substr(0, 8));
  if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) {
    throw CompletionError("服务地址无效（应以 http:// 或 https:// 开头）: " + sanitize_utf8(base));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + "/chat/completions";
  if (client.api_key.find_first_of("\r\n", 0) != std::string::npos ||
      client.api_key.find('\0') != std::string::npos) {
    throw CompletionError("API 密钥含有无效字符（换行）");
  }
  r.api_key = client.api_key;
  r.body = std::move(body);
  r.streaming = streaming;
  return r;
}

// The body of a request given as a value, with "stream" set or taken out.
std::string body_text(const Json& body, bool streaming) {
  if (!body.is_object()) throw CompletionError("请求内容不是 JSON 对象");
  Json sent = body;
  if (streaming) {
    sent["stream"] = true;
  } else {
    sent.erase("stream");
  }
  return json_compact(sent);
}

// One HTTP exchange on its own multi handle, driven by the caller in short
// polls so that stop and idle checks stay in the caller's hands.
class Transfer {
 public:
  Transfer(Request request, const CompletionOptions& options) : req_(std::move(request)), options_(options) {
    ensure_curl_global();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) {
      close();
      throw CompletionError("无法连接到服务: 无法初始化网络库");
    }
    errbuf_[0] = '\0';
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_,
                                 req_.streaming ? "Accept: text/event-stream" : "Accept: application/json");
    std::string auth = "Authorization: Bearer " + req_.api_key;
    headers_ = curl_slist_append(headers_, auth.c_str());
    // curl would otherwise wait for "100 Continue" before sending a large body.
    headers_ = curl_slist_append(headers_, "Expect:");

    curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, (std::string("Tavrin/") + APP_VERSION).c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's "200 Connection established" must not pass for the answer.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi_, easy_);
    last_activity_ = Clock::now();
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_result();
  }

  ~Transfer() { close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void close() {
    if (easy_) {
      if (multi_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (multi_) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    if (headers_) {
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
  }

  // Waits at most POLL_MS for network activity and processes it. Throws on
  // the idle time-out.
  void step() {
    if (finished_) return;
    curl_multi_poll(multi_, nullptr, 0, POLL_MS, nullptr);
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_result();
    if (!finished_ && Clock::now() - last_activity_ > options_.idle_timeout) {
      throw error("服务在 " + seconds_text(options_.idle_timeout) + " 秒内没有响应");
    }
    if (parser_.pending_bytes() > MAX_EVENT_BYTES) throw error("服务发送的数据块过大");
  }

  // Until the final status line and headers arrived (or the transfer ended).
  void wait_headers(const std::shared_ptr<StopEvent>& stop) {
    while (!headers_done_ && !finished_ && !stopped(stop)) step();
  }
  void wait_finished(const std::shared_ptr<StopEvent>& stop) {
    while (!finished_ && !stopped(stop)) step();
  }

  static bool stopped(const std::shared_ptr<StopEvent>& stop) { return stop && stop->is_set(); }

  // The failure of a transfer that ended without a complete answer.
  CompletionError transport_error() const {
    std::string detail = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    if (too_large_) return error("服务的响应过大");
    if (!headers_done_) return error("无法连接到服务: " + detail);
    return error("连接在回复途中断开: " + detail);
  }

  CompletionError http_error() const {
    const std::string text = "服务返回错误 (HTTP " + std::to_string(status_) + ")";
    if (auto j = parse_lenient_json(body_)) return error(service_error_text(text, *j, body_));
    // A text or a page: its first words are the cause.
    std::string message = body_excerpt(body_);
    if (message.empty() && status_ >= 300 && status_ < 400 && !location_.empty()) {
      message = "重定向到 " + location_;
    }
    return error(message.empty() ? text : text + ": " + message);
  }

  // Redacts the key from any text that may echo it and keeps it valid UTF-8.
  CompletionError error(const std::string& text) const {
    std::string clean = sanitize_utf8(text);
    const std::string& key = req_.api_key;
    if (key.size() >= 8) {
      for (size_t pos = clean.find(key); pos != std::string::npos; pos = clean.find(key, pos + 3)) {
        clean.replace(pos, key.size(), "***");
      }
    }
    return CompletionError(clean);
  }

  bool event_stream_type() const { return content_type_.rfind("text/event-stream", 0) == 0; }

  // The body so far starts like an event stream (a field or a comment).
  bool body_looks_like_events() const {
    std::string_view b = body_;
    if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
    size_t start = b.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    b.remove_prefix(start);
    if (b.front() == ':') return true;
    for (std::string_view field : {"data:", "event:", "id:", "retry:"}) {
      if (b.substr(0, field.size()) == field) return true;
    }
    return false;
  }

  // From now on body bytes go to the event parser.
  void start_events() {
    streaming_ = true;
    if (!body_.empty()) {
      parser_.feed(body_, events_);
      body_.clear();
    }
  }

  long status_ = 0;
  std::string content_type_;
  std::string location_;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string body_;
  bool streaming_ = false;
  SseParser parser_;
  std::vector<SseEvent> events_;

 private:
  void collect_result() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
  }

  static size_t on_header(char* ptr, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Transfer*>(ud);
    size_t len = size * n;
    self->last_activity_ = Clock::now();
    std::string_view line(ptr, len);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (after a 1xx, say): forget the earlier one.
      self->headers_done_ = false;
      self->content_type_.clear();
      self->location_.clear();
      size_t sp = line.find(' ');
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    std::string t = http_trim(line);
    if (t.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      return len;
    }
    size_t colon = t.find(':');
    if (colon != std::string::npos) {
      std::string name = http_lower(http_trim(std::string_view(t).substr(0, colon)));
      std::string value = http_trim(std::string_view(t).substr(colon + 1));
      if (name == "content-type") self->content_type_ = http_lower(value);
      if (name == "location") self->location_ = value;
    }
    return len;
  }

  static size_t on_write(char* ptr, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Transfer*>(ud);
    size_t len = size * n;
    self->last_activity_ = Clock::now();
    if (self->streaming_) {
      self->parser_.feed(std::string_view(ptr, len), self->events_);
    } else {
      if (self->body_.size() + len > MAX_BUFFERED_BODY) {
        self->too_large_ = true;
        return 0;  // aborts the transfer
      }
      self->body_.append(ptr, len);
    }
    return len;
  }

  Request req_;
  CompletionOptions options_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  Clock::time_point last_activity_;
  bool too_large_ = false;
};

class CurlCompletionStream final : public CompletionStream {
 public:
  CurlCompletionStream(std::unique_ptr<Transfer> t, std::shared_ptr<StopEvent> stop)
      : t_(std::move(t)), stop_(std::move(stop)) {}

  std::optional<Json> next() override {
    for (;;) {
      if (ended_) return std::nullopt;
      if (Transfer::stopped(stop_)) return end();
      if (pos_ < t_->events_.size()) {
        SseEvent ev = std::move(t_->events_[pos_++]);
        if (pos_ == t_->events_.size()) {
          t_->events_.clear();
          pos_ = 0;
        }
        if (auto chunk = interpret(ev)) return chunk;
        continue;
      }
      if (t_->parser_.done()) return end();
      if (t_->finished_) {
        // Once the service said how the reply ended, a connection that is
        // then dropped loses nothing of it.
        if (t_->result_ != CURLE_OK && !saw_finish_) {
          ended_ = true;
          throw t_->transport_error();
        }
        // Closed without [DONE]: an event that lacked its blank line counts.
        t_->parser_.finish(t_->events_);
        if (pos_ < t_->events_.size()) continue;
        if (!saw_finish_) {
          // A clean close with neither [DONE] nor a finish reason is still
          // a reply cut short: a proxy or the service gave up on it.
          ended_ = true;
          throw t_->error("连接在回复途中断开: 服务在回复结束前关闭了连接");
        }
        return end();
      }
      try {
        t_->step();
      } catch (const CompletionError&) {
        ended_ = true;
        throw;
      }
    }
  }

 private:
  std::optional<Json> end() {
    ended_ = true;
    t_->close();  // hangs up on the service at once
    return std::nullopt;
  }

  // nullopt for an event that carries nothing (a keep-alive `data:` line).
  // Texts keep a UTF-16 half at their edges: the reader of the deltas joins
  // it with the other half in the neighbouring chunk.
  std::optional<Json> interpret(const SseEvent& ev) {
    if (ev.event != "error" && http_trim(ev.data).empty()) return std::nullopt;
    auto parsed = parse_lenient_json(ev.data, EdgeHalves::Keep);
    if (ev.event == "error") {
      log_chunk("错误事件", ev.data);
      ended_ = true;
      throw t_->error(stream_error_text(parsed ? *parsed : Json()));
    }
    if (!parsed || !parsed->is_object()) {
      log_chunk("无法解析的数据块", ev.data);
      ended_ = true;
      throw t_->error("服务返回了无法解析的数据块");
    }
    auto err = parsed->find("error");
    if (err != parsed->end() && !err->is_null()) {
      log_chunk("错误数据块", ev.data);
      ended_ = true;
      throw t_->error(stream_error_text(*parsed));
    }
    saw_finish_ = saw_finish_ || carries_finish(*parsed);
    return std::move(*parsed);
  }

  std::unique_ptr<Transfer> t_;
  std::shared_ptr<StopEvent> stop_;
  size_t pos_ = 0;
  bool ended_ = false;
  bool saw_finish_ = false;
};

}  // namespace

std::unique_ptr<CompletionStream> open_completion_stream(const ChatClient& client, const Json& body,
                                                         std::shared_ptr<StopEvent> stop,
                                                         const CompletionOptions& options) {
  return open_completion_stream(client, WrittenBody{body_text(body, true)}, std::move(stop), options);
}

std::unique_ptr<CompletionStream> open_completion_stream(const ChatClient& client, WrittenBody body,
                                                         std::shared_ptr<StopEvent> stop,
                                                         const CompletionOptions& options) {
  auto t = std::make_unique<Transfer>(build_request(client, std::move(body.text), true), options);
  auto stopped_stream = [&] {
    t->close();
    auto s = std::make_unique<CurlCompletionStream>(std::move(t), stop);
    return s;
  };

  t->wait_headers(stop);
  if (Transfer::stopped(stop)) return stopped_stream();
  if (!t->headers_done_) throw t->transport_error();

  if (t->status_ < 200 || t->status_ >= 300) {
    try {
      t->wait_finished(stop);
    } catch (const CompletionError&) {
      // An error body that never ends: the status is the news, not the wait.
    }
    if (Transfer::stopped(stop)) return stopped_stream();
    throw t->http_error();
  }

  if (!t->event_stream_type()) {
    // Some services label their events loosely; judge by the first bytes.
    auto enough = [&] {
      size_t start = t->body_.find_first_not_of(" \t\r\n");
      return start != std::string::npos && t->body_.size() - start >= SNIFF_BYTES;
    };
    while (!t->finished_ && !enough() && !Transfer::stopped(stop)) t->step();
    if (Transfer::stopped(stop)) return stopped_stream();
    if (!t->body_looks_like_events()) {
      if (t->finished_ && t->result_ == CURLE_OK &&
          t->body_.find_first_not_of(" \t\r\n") == std::string::npos) {
        t->start_events();  // an empty answer: a stream without chunks
      } else {
        t->wait_finished(stop);
        if (Transfer::stopped(stop)) return stopped_stream();
        auto j = parse_lenient_json(t->body_);
        if (j && reports_error(*j)) throw t->error(service_error_text("服务返回错误", *j, t->body_));
        std::string type = t->content_type_.empty() ? "无" : t->content_type_;
        std::string text = "服务返回的不是事件流 (Content-Type: " + type + ")";
        // A page says what went wrong; JSON is no cause a user can read.
        if (j) log_chunk("不是事件流的回答", t->body_);
        else text += ": " + body_excerpt(t->body_);
        throw t->error(text);
      }
    }
  }
  t->start_events();
  return std::make_unique<CurlCompletionStream>(std::move(t), std::move(stop));
}

Json create_completion(const ChatClient& client, const Json& body, const CompletionOptions& options) {
  Transfer t(build_request(client, body_text(body, false), false), options);
  t.wait_finished(nullptr);
  if (t.result_ != CURLE_OK) throw t.transport_error();
  if (t.status_ < 200 || t.status_ >= 300) throw t.http_error();
  auto j = parse_lenient_json(t.body_);
  if (!j || !j->is_object()) {
    std::string type = t.content_type_.empty() ? "无" : t.content_type_;
    throw t.error("服务返回的不是 JSON (Content-Type: " + type + "): " + body_excerpt(t.body_));
  }
  if (reports_error(*j)) throw t.error(service_error_text("服务返回错误", *j, t.body_));
  return std::move(*j);
}

}  // namespace tavrin
